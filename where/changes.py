"""What one step changed, computed once from the state before it and the
state it shows: the only place that decides which places were made, which
ended, which changed, which object was handed to another owner, which
blocks were freed or reused, which variables became visible to the debugger
or not, and which pointers were left dangling. The story tells from it, and
the picture, the page and the table read it; none of them decides again.

A place is known by its owner path (its "what"); an object is the same
object while it stays at its address, whatever owner path leads to it.

between(before, now, released, live, freed_so_far) returns the change as
a plain JSON value (lists of owner paths and addresses).
"""

import bisect
import re

import paths

# How a location reads, for what became visible to the debugger or not.
HIDDEN = ("optimized out", "not visible")
# Places that hold an address of something they do not own.
LOOKING = ("pointer", "reference", "string_view")


def block_holding(address, blocks):
    """The start of the live block that holds address, or None; blocks is
    {start: size}."""
    if address is None:
        return None
    for start, size in blocks.items():
        if start <= address < start + max(size, 1):
            return start
    return None


class Holding:
    """block_holding for many addresses among blocks that do not change:
    the blocks sorted once, each address found by bisection. Where blocks
    overlap (facts that are not sound), the first that block_holding would
    name is named."""

    def __init__(self, blocks):
        self.blocks = blocks
        self.starts = sorted(blocks)
        self.ends = [start + max(blocks[start], 1) for start in self.starts]
        # Live blocks never overlap in a sound run: then the last block
        # that starts at or before an address is the only one that can
        # hold it.
        self.apart = all(end <= start for end, start in
                         zip(self.ends, self.starts[1:]))
        if not self.apart:
            self.longest = max((max(s, 1) for s in blocks.values()),
                               default=1)
            self.order = {start: i for i, start in enumerate(blocks)}

    def __call__(self, address):
        if address is None:
            return None
        if self.apart:
            at = bisect.bisect_right(self.starts, address) - 1
            return self.starts[at] if at >= 0 and address < self.ends[at] \
                else None
        # Only blocks that start within the longest block's size before
        # the address can hold it.
        low = bisect.bisect_right(self.starts, address - self.longest)
        high = bisect.bisect_right(self.starts, address)
        found = [start for start in self.starts[low:high]
                 if address < start + max(self.blocks[start], 1)]
        return min(found, key=self.order.get) if found else None

    def every(self, address):
        """Every block that holds address, in the order of the blocks given
        (more than one only where blocks overlap)."""
        if self.apart:
            start = self(address)
            return [] if start is None else [start]
        return [start for start, size in self.blocks.items()
                if start <= address < start + max(size, 1)]


def target(place):
    """The address a pointer, reference or view holds, or None."""
    if place.get("shape") not in LOOKING:
        return None
    for key in ("refers", "holds", "data"):
        if place.get(key):
            return place[key]
    return None


def lookers(now):
    """{what: place} of the places now, with each element of a vector of
    raw pointers as a place of its own: such an element is a cell of its
    buffer in the picture, but it looks at an object as any pointer does."""
    found = dict(now)
    for what, place in now.items():
        if place.get("shape") != "vector" or \
                not (place.get("element") or "").endswith("*"):
            continue
        buffer = now.get(f"{what} buffer") or {}
        for i, held in enumerate(buffer.get("entries") or []):
            found[f"{what}[{i}]"] = {
                "what": f"{what}[{i}]", "kind": "element",
                "shape": "pointer", "type": place["element"],
                "holds": held}
    return found


def temporary(place):
    path = place.get("path")
    if path is not None:
        return paths.is_temporary(path)
    return bool(place.get("temporary"))


def within_full_expression(place, source, running):
    """Whether a temporary exists at a step that tells line source: it
    lives from its materialisation to the end of the full-expression that
    made it, so its function is at that line, or inside a call made from
    it (a function of ours running above it, or code of another file, such
    as a special member inlined from a header)."""
    if not temporary(place) or not place.get("declared") or not source or \
            place.get("bound_to"):
        # A temporary bound to a reference lives as long as the reference.
        return True
    scope = place.get("scope")
    if source == place["declared"] or scope not in running or \
            running.index(scope) > 0:
        return True
    return source.rpartition(":")[0] != place["declared"].rpartition(":")[0]


def drawn(place):
    """A field with an owner of its own is a box, an element held by value
    is a cell of its buffer."""
    return place.get("kind") != "element"


def comparable(place):
    return {k: v for k, v in place.items() if k not in ("os", "path")}


def between(before, now, released=(), live=None, freed_so_far=None,
            lost=None, dangled=None, slots=(), unseen=()):
    """before and now: {what: place} of the two states; released: the
    blocks ({"address", "size"}) freed in this step; live: {start: size} of
    the blocks live in the state shown; freed_so_far: {start: size} of
    every block freed up to this step; lost: the previous step's "lost",
    the storage of objects whose lifetime ended outside any freed block (a
    local of a function that returned, a temporary, an element removed
    from a buffer that stays) that no object has taken since; dangled: the
    previous step's "dangling"; slots: the previous step's "slots", the
    entries of lost that temporaries left; unseen: the previous step's
    "unseen", [address, what] of each object that went out of sight with
    its block still allocated."""
    live = live or {}
    freed_so_far = freed_so_far or {}
    freed = {b["address"] for b in released}
    # An object anywhere inside a freed block (an element past the first
    # of a buffer, a member) ends with that block, not only the one at
    # its start.
    in_freed = Holding({b["address"]: b["size"] for b in released})
    # An owner that now holds an object at another address (a move
    # assignment, a reset) holds another object: the one it held is gone
    # from it, and the one it holds is new to it.
    replaced = {what for what in now if what in before
                and now[what].get("kind") == before[what].get("kind")
                == "object" and None not in (now[what].get("address"),
                                            before[what].get("address"))
                and now[what]["address"] != before[what]["address"]}
    made = [what for what in now if what not in before or what in replaced]
    changed = [what for what in now if what in before
               and what not in replaced
               and comparable(now[what]) != comparable(before[what])]
    gone = [what for what in before if what not in now or what in replaced]
    # The same object at the same address under a new owner path: a
    # temporary's object handed to a variable. It lives on.
    # A temporary bound to a reference is the same object under the
    # reference's name: its lifetime is extended, it does not end.
    def movable(place):
        return place.get("kind") != "variable" or temporary(place)
    at_now = {(p.get("kind"), p.get("address")): what
              for what, p in now.items()
              if movable(p) and p.get("address") is not None}
    handed = []
    for what in gone:
        place = before[what]
        key = (place.get("kind"), place.get("address"))
        if movable(place) and key in at_now:
            handed.append([what, at_now[key]])
    held = {start for start in live}
    # An object whose owner went out of the debugger's sight (a local kept
    # nowhere it can see) while its block stayed allocated: the owner of
    # ours that shows it again was handed it.
    unseen = [entry for entry in unseen or [] if entry[0] in held]
    for what in made:
        place = now[what]
        match = next((entry for entry in unseen
                      if place.get("kind") == "object"
                      and entry[0] == place.get("address")), None)
        if match is not None and match[1] != what:
            handed.append([match[1], what])
        if match is not None:
            unseen.remove(match)
    handed_from = {old for old, _ in handed}
    unseen += [[before[what]["address"], what] for what in gone
               if what not in handed_from and before[what].get("kind")
               == "object" and before[what].get("address") in held
               and in_freed(before[what].get("address")) is None]
    ended, with_block = [], []
    for what in gone:
        place = before[what]
        address = place.get("address")
        if what in handed_from:
            continue
        if address in freed or (not drawn(place)
                                and in_freed(address) is not None):
            # Its block was freed in this step: it is drawn as that block,
            # and so is an element held by value anywhere in it. A member
            # drawn as a box of its own ends as that box.
            with_block.append(what)
            continue
        if place.get("kind") == "object" and address in held:
            # Its block is still held (a leak once its raw owner ended).
            continue
        if not drawn(place) or (temporary(place) and place.get("kind")
                                != "variable"):
            # An element ends with its vector's buffer, a part of a
            # temporary with the temporary, which is told as ended when
            # its full-expression ends.
            continue
        ended.append(what)
    lost_before = [list(entry) for entry in lost or []]
    # Pointers, references and views that hold what they held a step ago.
    steady = {what for what in now if what in before and what not in made
              and target(now[what]) and
              target(now[what]) == target(before[what])}
    lost = storage_lost(before, now, gone, handed_from,
                        {b["address"]: b["size"] for b in released},
                        lost or [], live)
    slots = [entry for entry in lost if entry in (slots or []) or (
        entry[2] in before and temporary(before[entry[2]]))]
    visible, hidden = [], []
    for what in now:
        if what not in before or now[what].get("kind") != "variable":
            continue
        was = before[what].get("location")
        is_ = now[what].get("location")
        if was in HIDDEN and is_ not in HIDDEN:
            visible.append(what)
        elif is_ in HIDDEN and was not in HIDDEN:
            hidden.append(what)
    return {"made": made, "changed": changed, "ended": ended,
            "freed": with_block, "handed": handed,
            "visible": visible, "not_visible": hidden,
            "freed_blocks": sorted(freed),
            "unseen": unseen,
            "lost": lost,
            "slots": slots,
            "dangling": dangling(now, live, freed_so_far, lost, dangled,
                                 made, slots, steady, lost_before)}


def storage_lost(before, now, gone, handed_from, released, lost, live):
    """[address, size, what] of each object whose lifetime has ended and
    whose storage no object occupies now and no freed block took with it
    (released: {start: size} of the blocks freed in this step; live: those
    still allocated). An object ends where its place is gone and its root
    is gone too, or still visible: a place that only went out of the
    debugger's sight has not ended, nor has an object in a block of its
    own that its owner let go of while the block stays allocated."""
    def let_go(place):
        path = place.get("path")
        steps = path["steps"] if path else []
        for i in range(len(steps), 0, -1):
            if steps[i - 1][0] in paths.INDIRECT:
                held = before.get(paths.expression(
                    {"root": path["root"], "steps": steps[:i]}))
                # Let go: no longer held there, or another object held
                # there now (a move assignment stores the new pointer
                # before it deletes the old object).
                key = paths.expression(held["path"]) if held else None
                return held is not None and held.get("address") in live \
                    and (key not in now or now[key].get("address")
                         != held.get("address"))
        return False

    def root_seen(place):
        path = place.get("path") or {}
        root = paths.root_name(path["root"]) if path.get("root") else None
        if root is None or root not in now:
            return True
        return now[root].get("location") not in HIDDEN
    found = [entry for entry in lost]
    for what in gone:
        place = before[what]
        address = place.get("address")
        if what in handed_from or address is None or \
                not root_seen(place) or let_go(place):
            continue
        found.append([address, max(place.get("size") or 1, 1), what])
    taken = [p["address"] for p in now.values()
             if p.get("address") is not None]
    return [entry for entry in found
            if not any(entry[0] <= a < entry[0] + entry[1] for a in taken)
            and block_holding(entry[0], released) is None]


def dangling(now, live, freed, lost=(), dangled=(), made=(),
             slots=(), steady=(), lost_before=()):
    """[what, address, block] of the pointers, references and views among
    the places now whose target has ended: it lies in a block that was
    freed and in no live block (block: that block's start), or in the
    storage of an object whose lifetime ended (block: None). freed is
    {start: size} of the blocks freed so far; dangled: what dangled at the
    step before.

    A pointer value that became invalid stays invalid while the pointer
    holds it, whatever takes the storage later, with one exception C++
    makes: where a new object of the pointee's type is created at the very
    address, in storage that was never released (a vector's buffer), the
    pointer refers to the new object. slots: the entries of lost that
    temporaries left; a pointer made in this step into one was
    made from whatever the frame keeps there now, a temporary the debugger
    may not see, so it is not called dangling; nor is it later, while it
    holds that address (steady) and no more storage there has ended
    (lost_before: the previous step's lost)."""
    before = {what: (address, block) for what, address, block in
              dangled or ()}
    found = []
    for what, place in lookers(now).items():
        address = target(place)
        if not address:
            continue
        if before.get(what, (None,))[0] == address:
            block = before[what][1]
            if block is None and replaces(now, address, place, live):
                continue
            found.append([what, address, block])
            continue
        if what in made and any(start <= address < start + size
                                for start, size, _ in slots):
            continue
        ended = [entry for entry in lost
                 if entry[0] <= address < entry[0] + entry[1]]
        if ended and what in steady and what not in before and \
                all(list(entry) in lost_before for entry in ended):
            # Not dangling a step ago, at the same address, and nothing
            # there has ended since: what it was made from still stands.
            continue
        if ended:
            # Its object ended, in a block that may well live on (an
            # element removed from a buffer that stays).
            found.append([what, address, None])
            continue
        if block_holding(address, live) is not None:
            continue
        block = block_holding(address, freed)
        if block is not None:
            found.append([what, address, block])
    return found


def pointee_type(place):
    """The type a pointer or reference leads to: Person2 for Person2*,
    const Person2& and Person2* const."""
    spelled = (place.get("type") or "").strip()
    spelled = re.sub(r"\s*(\*|&)\s*(const)?\s*$", "", spelled)
    return re.sub(r"^const\s+|\s+const$", "", spelled).strip()


def replaces(now, address, place, live):
    """Whether a new object transparently replaces the one a pointer led
    to: of the pointee's type, at the very address, inside a block that
    was never freed."""
    if place.get("shape") == "string_view" or \
            block_holding(address, live) is None:
        return False
    wanted = pointee_type(place)
    return any(p.get("address") == address and
               (p.get("type") or "").strip() == wanted
               for p in now.values() if p is not place)


def ended_object(address, lost):
    """The owner path of the ended object whose storage holds address."""
    return next((what for start, size, what in lost
                 if start <= address < start + size), None)


def relocation(old, new, position=None):
    """Where a vector's reallocation put its old elements: old and new are
    the elements in order, each as what identifies it (the address an
    owning pointer holds, or a value held in place). The new elements go
    in as one run (push_back, emplace_back, resize append at the end;
    insert puts them at its position). Returns ({old index: new index},
    [indices of the new elements]), or None where the elements do not tell
    which is which (equal values on either side of the insertion).
    position: where the new elements went, where the call that ran says so
    (a push_back appends)."""
    added = len(new) - len(old)
    if added < 0:
        return None
    if position is not None:
        # The call says where the new ones went: the old ones are found by
        # their places, whatever they hold now (a record that moved is a
        # finding, not a reason to name none).
        return ({i: i if i < position else i + added
                 for i in range(len(old))},
                list(range(position, position + added)))
    found = None
    for position in range(len(old) + 1):
        if new[:position] + new[position + added:] != old:
            continue
        mapping = {i: i if i < position else i + added
                   for i in range(len(old))}
        inserted = list(range(position, position + added))
        if found is not None and found != (mapping, inserted):
            return None
        found = (mapping, inserted)
    return found
