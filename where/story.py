"""Turns the moments that where/collect.py saw into the story of the run:
one step for each thing a learner should see happen, from main's first line
to the end of the process, each with the line of our code that made it
happen, a caption in every language of where/captions, and every object
and heap block as it was then, named by its owner path (where/objects.py)
and placed in its region as the table places it (where/regions.py).

The story is told from what changed between two moments, read by type:
- main's own moments are steps of their own: main begins, a local is
  constructed, a call and its return, a local the debugger now finds in a
  register, main's return, the process's end;
- an allocation inside one of our functions is a step: an object
  constructed in its new block (and who owns it), the characters of a
  string too long to fit inside it, a vector's new buffer (with the
  elements it moves and the old buffer given back), a block given back
  because its owner was given another object;
- the temporary text of a statement of main: made before the call that
  uses it, given back when the statement ends;
- the temporaries of a call: make_unique's step says what C++ makes of it
  (the argument materialised for its Args&& parameter, the owner it
  returns, both ending with the full-expression), and a return of a class
  in memory says where its result is, in its caller's frame;
- after main has returned, each block given back is a step, named by the
  destructor of the namespace-scope variable that owned it.
A step made of allocations is valued at the next moment the debugger saw;
its caption says what holds by then.

steps(facts) returns (steps, problems): a block still held when the process
ends is a problem, as is a place whose region cannot be decided.
"""

import collections
import re

import captions
import changes
import narrators
import paths
from objects import printable, text_form, world
from readers import READERS
from regions import place as placed

NO_FRAME = {"low": 0, "high": 0}
# A string's members that lengthen its text: an allocation under one of
# them is the string outgrowing its capacity.
STRING_GROWERS = {"append", "insert", "replace", "operator+=", "push_back",
                  "operator+", "assign", "operator=", "resize"}
# What a sentence shows for a value the debugger did not read: never a
# made-up value, a "?" or a None.
UNREAD = "…"
LANGUAGES = captions.LANGUAGES


def unqualified(type_):
    """A type's name without const or volatile, to compare two types."""
    return re.sub(r"\b(const|volatile)\b", "", type_ or "").strip()


def say(language, key, **values):
    return captions.say(language, key, **values)


def listed(language, items):
    items = list(items)
    if not items:
        return ""
    if len(items) == 1:
        return items[0]
    return say(language, "list", most=say(language, "list.separator").join(
        items[:-1]), last=items[-1])


def sizes(language, blocks):
    return listed(language, [say(language, "bytes", n=b["size"])
                             for b in blocks])


def between_source(moments, between):
    """The line of the first of a segment's moments."""
    return moments[between[0]].get("source") if between else None


def label(place):
    """What a learner calls an object: its first piece of text (Bob), or
    else its owner path. A name that reads as the object's own type (a
    Person2 named Person2) is quoted, so that the object is not taken for
    the type; so is one that would read as a list of names in a caption
    (Bob, whose name is long)."""
    value = place.get("value") if place else None
    if isinstance(value, dict):
        for item in value.values():
            if isinstance(item, str) and item:
                return f"“{item}”" if item == place.get("type") or \
                    LISTED.search(item) else item
    return place["what"] if place else UNREAD


# What separates the names of a list in either language's captions.
LISTED = re.compile(r"[,，、;；]| and |和")


class Lifetimes:
    """Every block operator new handed out, from the moment it was handed
    out to the moment it was given back."""

    def __init__(self, moments):
        self.all = []
        # The blocks live at each moment asked, worked out once.
        self.asked = {}
        live = {}
        for index, moment in enumerate(moments):
            if moment["at"] == "new":
                block = {"address": moment["address"],
                         "size": moment["size"], "made": index,
                         "given_back": None, "names": {}}
                self.all.append(block)
                live[moment["address"]] = block
                moment["block"] = block
            elif moment["at"] == "delete":
                block = live.pop(moment["address"], None)
                if block is not None:
                    block["given_back"] = index
                moment["block"] = block

    def live_at(self, index):
        """The blocks live at the moment with this index (a block given back
        at that moment still is: its operator delete has not run)."""
        found = self.asked.get(index)
        if found is None:
            found = self.asked[index] = [
                b for b in self.all if b["made"] < index
                and (b["given_back"] is None or b["given_back"] >= index)]
        return list(found)


# The world before a moment that has none.
NO_WORLD = {"named": {}, "blocks": [], "arrows": []}
SUMMARY_KEYS = ("places", "blocks", "arrows", "owners", "how", "at",
                "named")


def arrow_key(arrow):
    return (arrow["from"], arrow["to"], arrow["kind"], arrow.get("cell"))


def same_objects(these, those):
    """Whether two lists hold the very same objects, in the same order."""
    return len(these) == len(those) and all(
        a is b for a, b in zip(these, those))


class Story:
    def __init__(self, facts):
        self.facts = facts
        self.moments = facts["moments"]
        self.lifetimes = Lifetimes(self.moments)
        self.declared = facts.get("declared", {})
        self.steps = []
        self.problems = []
        self.main_returned = False
        self.previous = {}
        # Each place by its key, as last seen: an owner out of sight is
        # named by what it was.
        self.last_seen = {}
        self.pending = []
        self.worlds = {}
        self.dangling = {}
        self.dangling_at = {}
        self.lookers = {}
        self.roots = {}
        self.paths = {}
        self.local_statics = {}
        self.ended = set()
        self.main_line = 0
        self.freed_order = collections.deque(sorted(
            (b["given_back"], b["address"], b["size"])
            for b in self.lifetimes.all if b["given_back"] is not None))
        self.freed_by_now = {}
        self.last_world = ({}, {}, {})
        for index, moment in enumerate(self.moments):
            if moment.get("state"):
                self.worlds[index] = self.world_at(index, moment["state"])
        # Each block named by what owned it, from the moment each name
        # began; its last owner is what it held when it was given back.
        for block in self.lifetimes.all:
            end = block["given_back"] if block["given_back"] is not None \
                else len(self.moments)
            owned_by = None
            last = None
            for index in range(block["made"] + 1, end + 1):
                found = self.worlds.get(index)
                if found is None:
                    continue
                # A world whose owners and places are the very ones of the
                # last world read tells this block nothing new.
                if last is not None and index != block["given_back"] and \
                        all(found[key] is last[key] for key in
                            ("owners", "how", "named", "at")):
                    continue
                last = found
                what = found["owners"].get(block["address"])
                how = found["how"].get(block["address"])
                # An owner that lets go as it deletes (reset, an
                # assignment) leaves only a pointer that looks: the block
                # is still the one that owner deleted.
                if what and how not in ("owns", "shares") and owned_by \
                        and index == block["given_back"]:
                    continue
                if what:
                    # Each name from the moment it is first seen: the
                    # first, the last, and which names it had are what is
                    # read of them.
                    if not block["names"] or named_last != what:
                        block["names"][index] = named_last = what
                    block["how"] = how
                    if how in ("owns", "shares"):
                        owned_by = what
                    value = found["named"].get(what) or \
                        found["at"].get(block["address"])
                    if value is not None:
                        block["place"] = value
                    if value is not None and value.get("value") is not None:
                        block["held"] = value
            names = list(block["names"].values())
            block["first"] = names[0] if names else None
            block["what"] = names[-1] if names else None
            if block["what"] is None:
                source = self.moments[block["made"]].get("source")
                block["what"] = f"temporary of {source}" if source \
                    else "temporary"
                block["temporary"] = True
                # No stop saw its owner: a temporary, or a place the
                # debugger cannot see. Told as unseen, never guessed.
                block["owner_unseen"] = True
        self.temporary_blocks()
        # The classes of ours, whose special members a narrator names.
        self.records = {p.get("type") for found in self.worlds.values()
                        for p in found["places"]
                        if p.get("shape") == "record" and p.get("type")}
        self.brace_run = self.closing_brace_deletes()

    def closing_brace_deletes(self):
        """The blocks main's locals free at its closing brace, before main
        returns: the deletes just before it at that line, or in a
        destructor of ours, of blocks a local of main's owned last."""
        returned = next((i for i, m in enumerate(self.moments)
                         if m["at"] == "main returned"), None)
        if returned is None or not self.moments[returned].get("source"):
            return {}
        brace = self.moments[returned]["source"]
        run = {}
        for index in range(returned - 1, -1, -1):
            moment = self.moments[index]
            block = moment.get("block")
            path = self.path_of(block.get("what")) if block else None
            root = path["root"] if path else {}
            if moment["at"] != "delete" or root.get("scope") != "main" or \
                    "variable" not in root or not (
                        moment.get("source") == brace
                        or self.destructor_of_ours(index)):
                break
            run[index] = root["variable"]
        # At the brace itself, or all inside destructors of ours: no line
        # of main's runs between its last statement and its return, so a
        # local's destructor there is the brace's.
        if brace not in (self.moments[i].get("source") for i in run) and \
                not (run and all(self.destructor_of_ours(i) for i in run)):
            return {}
        return run

    def destructor_of_ours(self, index):
        ours = narrators.special_member(
            self.moments[index].get("function_of_ours") or "", self.records)
        return (ours or ("",))[0] == "destructor"

    def world_at(self, index, state, dangling=None):
        alive = self.lifetimes.live_at(index)
        live = {b["address"]: b["size"] for b in alive}
        lookers = {b["address"]: self.lookers[(b["address"], b["made"])]
                   for b in alive if (b["address"], b["made"]) in self.lookers}
        if dangling is not None:
            # A state seen out of order (as operator delete returns) uses
            # what was known to dangle then, and changes nothing.
            # Its places are most like those of the moment it comes
            # before.
            return self.summary(*self.kept_as_before(
                *world(state, live, dangling, lookers),
                before=self.worlds.get(index) or NO_WORLD))
        self.dangling_at[index] = dict(self.dangling)
        places, blocks, arrows = world(state, live, dict(self.dangling),
                                       lookers)
        places, blocks, arrows = self.kept_as_before(places, blocks, arrows)
        self.looked_while_owned(alive, blocks, arrows)
        # Each owner path as data, and its root, read from the path itself.
        for place in [*places, *blocks]:
            if place.get("path") and place.get("what"):
                self.paths[place["what"]] = place["path"]
                self.roots[place["what"]] = paths.root_name(
                    place["path"]["root"])
            if place.get("local_static"):
                self.local_statics[place["what"]] = place
        # A raw pointer into a block that was freed, and is in no live one,
        # dangles until it is given another address.
        while self.freed_order and self.freed_order[0][0] <= index:
            _, address, size = self.freed_order.popleft()
            self.freed_by_now[address] = size
        seen = set()
        for path, held in raw_pointers(places):
            seen.add(path)
            if not held:
                self.dangling.pop(path, None)
            elif changes.block_holding(held, live) is None and \
                    changes.block_holding(held, self.freed_by_now) is not None:
                self.dangling[path] = held
            elif self.dangling.get(path) != held:
                self.dangling.pop(path, None)
        for path in set(self.dangling) - seen:
            del self.dangling[path]
        return self.shared_summary(places, blocks, arrows)

    def kept_as_before(self, places, blocks, arrows, before=None):
        """The places, blocks and arrows of a moment, each one that is as it
        was at the last moment the same object as then: every moment's
        world is kept, and most of it is the world before it. A world seen
        out of order is compared with the world before (where given), and
        is not the next one's before."""
        keep = before is None
        if keep:
            before_places, before_blocks, before_arrows = self.last_world
        else:
            before_places = before["named"]
            before_blocks = {b["address"]: b for b in before["blocks"]}
            before_arrows = {arrow_key(a): a for a in before["arrows"]}
        places = [p if q is None or q != p else q for p, q in (
            (p, before_places.get(p["what"])) for p in places)]
        blocks = [b if q is None or q != b else q for b, q in (
            (b, before_blocks.get(b["address"])) for b in blocks)]
        arrows = [a if q is None or q != a else q for a, q in (
            (a, before_arrows.get(arrow_key(a))) for a in arrows)]
        if keep:
            self.last_world = ({p["what"]: p for p in places},
                               {b["address"]: b for b in blocks},
                               {arrow_key(a): a for a in arrows})
        return places, blocks, arrows

    def shared_summary(self, places, blocks, arrows):
        """summary(), where each part that holds the same objects as the
        last moment's is that moment's part: a world per moment is kept,
        and a step of a long loop changes few of them."""
        last = getattr(self, "last_summary", None)
        if last is None:
            made = self.summary(places, blocks, arrows)
        else:
            same_places = same_objects(places, last["places"])
            same_blocks = same_objects(blocks, last["blocks"])
            made = self.summary(
                [] if same_places else places, [] if same_blocks else blocks,
                last["arrows"] if same_objects(arrows, last["arrows"])
                else arrows)
            if same_places:
                made.update(places=last["places"], at=last["at"],
                            named=last["named"])
            if same_blocks:
                made.update(blocks=last["blocks"], owners=last["owners"],
                            how=last["how"])
            # Keys in summary()'s order, as every world has them.
            made = {key: made[key] for key in SUMMARY_KEYS}
        self.last_summary = made
        return made

    def looked_while_owned(self, alive, blocks, arrows):
        """Remembers, block by block, the raw pointers that look at it while
        an owner owns it: a pointer that only looks never becomes what
        holds the block, whoever lets go of it later."""
        # Only the few looking arrows are compared with each block: every
        # arrow made each moment cost its blocks times its objects.
        looking = [arrow for arrow in arrows if arrow["kind"] == "looks"]
        if not looking:
            return
        made = {b["address"]: b["made"] for b in alive}
        for block in blocks:
            if block["how"] not in ("owns", "shares") or \
                    block["address"] not in made:
                continue
            end = block["address"] + max(block["size"], 1)
            for arrow in looking:
                if arrow["kind"] == "looks" and \
                        block["address"] <= arrow["to"] < end:
                    self.lookers.setdefault(
                        (block["address"], made[block["address"]]),
                        set()).add(paths.expression(arrow["from_path"]))

    @staticmethod
    def summary(places, blocks, arrows):
        return {"places": places, "blocks": blocks, "arrows": arrows,
                "owners": {b["address"]: b["what"] for b in blocks
                           if b["what"]},
                "how": {b["address"]: b["how"] for b in blocks
                        if b["what"]},
                # The outermost place at each address: a buffer, not its
                # first element; a record, not its first field.
                "at": {a: p for a, p in reversed([
                    (p["address"], p) for p in places
                    if p.get("address") is not None
                    and p["kind"] not in ("field", "control")])},
                "named": {p["what"]: p for p in places}}

    # The steps.

    def tell(self):
        main_level = [i for i, m in enumerate(self.moments)
                      if m["at"] not in ("new", "delete", "leaving",
                                         "back")]
        previous = None
        for index in main_level:
            between = list(range(previous + 1, index)) \
                if previous is not None else list(range(index))
            self.segment(previous, between, index)
            self.main_step(index)
            previous = index
        if not any(m["at"] in ("end", "crash") for m in self.moments):
            self.problems.append("the run was not followed to the end of "
                                 "the process")
        return self.steps, self.problems

    def segment(self, before, between, after):
        """Steps for the allocations between two of main's moments."""
        # A function's last moment, at its return instruction, and the
        # moment a library call returns into our code are states that the
        # steps before them are valued at, not steps of their own.
        between = [i for i in between
                   if self.moments[i]["at"] not in ("leaving", "back")]
        if not between or before is None:
            # Before main, the runtime's and the static initializers'
            # blocks: the first step names them.
            return
        first = self.moments[before]
        last = self.moments[after]
        # A statement's temporaries end once nothing more is built: a block
        # given back while a longer one is made is text outgrowing it,
        # unless the next line made it (that statement ended first).
        first_new = next((n for n, i in enumerate(between)
                          if self.moments[i]["at"] == "new"), len(between))
        # Only blocks freed at the statement's own line: a local's,
        # destroyed at a closing brace, is no temporary of it.
        ended = [i for i in between[:first_new]
                 if self.moments[i]["at"] == "delete"
                 and (self.moments[i].get("block") or {}).get("temporary")
                 and self.moments[i]["block"]["made"] < before
                 and self.moments[i].get("source") == between_source(
                     self.moments, between)]
        if first_new < len(between) and self.moments[
                between[first_new]].get("source") == self.moments[
                    between[0]].get("source"):
            # Made on the same line: text outgrowing its block.
            ended = []
        if ended and not self.main_returned:
            self.temporaries_ended(ended)
            between = [i for i in between if i not in ended]
        if not between:
            return
        in_main = first["at"] in ("return", "main", "visible") or (
            first["at"] == "call" and first.get("inlined"))
        # Only what the call's own line made is its line's temporaries; a
        # maker's result that a variable of ours takes is no temporary. The
        # call's sentence tells operator+ handing a block along, so only
        # blocks that operator+ (or, where it is inlined, the string member
        # it calls) made or freed go into it: any other maker (a string's
        # constructor for a reference parameter) is told by its own
        # narrator, and so is an operator+ whose string operand is an
        # lvalue: it makes a new string, and hands no block along.
        temporaries = all((self.moments[i].get("block") or {}).get(
            "temporary") and self.moments[i].get("source") == last.get(
                "source") and not (self.moments[i].get("temporaries") or {
                    }).get("named_result")
            and self.operation(i).call in STRING_GROWERS
            and not lvalue_concatenation(self.moments[i].get("calls"))
            for i in between)
        if in_main and temporaries and last["at"] == "call" and \
                not self.main_returned:
            self.pending = between
            return
        index = 0
        while index < len(between):
            index += self.allocation(between, index)

    def allocation(self, between, at):
        """One step for the allocation at between[at], told by the
        narrator of the function that ran; returns how many of the moments
        it took."""
        moment = self.moments[between[at]]
        block = moment.get("block")
        ran = self.operation(between[at])
        # A reallocation's new buffer, and the old buffer it frees after
        # moving the elements; where the debug information names no
        # function, the new buffer is known by its owner alone.
        reallocation = ran.key == "realloc" or (
            ran.key == "unnamed" and block
            and self.last_step(block["first"]) == "buffer")
        vector = self.reallocated(between[at], block) \
            if moment["at"] == "new" and reallocation and block else None
        if vector is not None:
            # The whole reallocation is one step: the new buffer, what the
            # elements' copies allocate and the old ones free, and the old
            # buffer freed.
            group = [between[at]]
            for following in between[at + 1:]:
                other = self.moments[following]
                inside = self.operation(following)
                old_buffer = other["at"] == "delete" and (
                    inside.key == "realloc"
                    or (other.get("block") or {}).get("what")
                    == block["first"])
                # An element's copy or destruction inside it (a special
                # member of ours, whose line is our header's); another new
                # buffer is another reallocation.
                element_work = inside.key == "special" or (
                    inside.key != "realloc"
                    and narrators.REALLOC & set(inside.chain))
                if not other.get("block") or not (old_buffer or element_work):
                    break
                group.append(following)
                if old_buffer and inside.key == "realloc":
                    # The old buffer is freed last.
                    break
            self.growth(group, ran, vector)
            return len(group)
        if ran.key in ("array", "special", "remove", "unexplained") or (
                ran.key == "realloc"):
            self.narrated(between[at], ran)
            return 1
        if moment["at"] == "new":
            self.made(between[at])
        else:
            self.given_back(between[at])
        return 1

    def reallocated(self, index, block):
        """The vector whose buffer a reallocation's new block becomes: the
        block's owner, or else the vector whose buffer changed by the next
        moment."""
        if self.last_step(block["first"]) == "buffer":
            return self.parent_key(block["first"])
        before = self.worlds.get(index) or {"places": []}
        # The vector takes its new buffer once the reallocation is over.
        end = index + 1
        while end < len(self.moments) and \
                self.moments[end]["at"] in ("new", "delete") and \
                self.operation(end).key == "realloc":
            end += 1
        later = self.worlds.get(end) or {"named": {}}
        for place in before["places"]:
            if place.get("shape") != "vector":
                continue
            now = later["named"].get(place["what"]) or {}
            if now.get("storage") not in (None, place.get("storage")):
                return place["what"]
        return None

    def operation(self, index):
        """What ran at an allocation moment (narrators.py)."""
        moment = self.moments[index]
        if self.main_returned and moment["at"] == "delete":
            # After main, every block freed is a static object's destructor
            # at work, told as exit runs it, whatever member does the work.
            return narrators.Operation("exit")
        return narrators.what_ran(
            moment.get("calls"), self.records, after_main=self.main_returned,
            array=moment.get("array", False),
            ours=moment.get("function_of_ours"), made=moment["at"] == "new")

    def narrated(self, index, ran):
        """A step told from the function that ran, where the block's owner
        alone would tell the nearest story: new[] and delete[], a special
        member of a class of ours, a vector's erase, a reallocation's
        stray block, and what no narrator knows."""
        moment = self.moments[index]
        block = moment.get("block") or {"address": moment["address"],
                                        "size": moment.get("size", 0)}
        made = moment["at"] == "new"
        after = index + 1
        operated = self.operated_on(index, block, made)
        held = None if made else block.get("held")
        name = label(held) if held and isinstance(held.get("value"), dict) \
            and self.last_step(block.get("what")) == "pointee" else None
        path = self.path_of(block.get("what"))
        container = paths.container_of(path) if path else None
        size_after = ((self.worlds.get(after) or {"named": {}})["named"].get(
            paths.expression(container)) or {}).get("length") \
            if container and not self.inside_another_change(
                after, container) else None
        told = narrators.NARRATORS[ran.key].tell(narrators.Told(
            ran, moment, block, made,
            moment.get("source") or self.declared.get("main"), operated,
            name=name if name != (held or {}).get("what") else None,
            container=container, size_after=size_after))

        def caption(language):
            return [sentence(language, key, values) for key, values in told]
        self.add(after, "new" if made else "delete", moment.get("source"),
                 caption, group=[index], state_of=None if made else index,
                 after=not made, told_object=operated)

    def inside_another_change(self, after, container, made_too=False):
        """Whether the moment after an operation is already inside another
        one that may have changed the container (a pop_back right after an
        erase): a block freed by a removal, an owner or a special member,
        or owned from inside the container. The state there is that one's,
        and the size the first left was never seen. A block made comes
        before the work of what makes it (a reallocation's new buffer),
        except where what the elements own is asked (made_too): a special
        member or an owner may already have changed an element then."""
        if after >= len(self.moments) or self.moments[after]["at"] not in (
                ("new", "delete") if made_too else ("delete",)):
            return False
        if self.operation(after).key in ("remove", "owner", "special"):
            return True
        if self.moments[after]["at"] == "new":
            # A block made later owned from inside the container is the
            # next change's own work (the next element's object).
            return False
        what = (self.moments[after].get("block") or {}).get("what")
        path = self.path_of(what)
        return bool(path) and paths.container_of(path) == container

    def operated_on(self, index, block, made):
        """The object whose member owns the block, as its owner path: for a
        block made, its owner by the next stop; for one freed, its last."""
        what = (self.worlds.get(index + 1) or {"owners": {}})["owners"].get(
            block.get("address")) if made else block.get("what")
        path = self.path_of(what)
        if path is None or paths.is_temporary(path):
            return None
        return paths.object_of(path)

    def main_step(self, index):
        moment = self.moments[index]
        at = moment["at"]
        line = line_in(moment.get("source"), self.declared.get("main"))
        if line is not None:
            self.main_line = max(self.main_line, line)
        self.returning = at == "return"
        if at == "main":
            self.start(index)
        elif at == "call":
            self.constructed(index)
            self.call(index)
        elif at == "return":
            # A variable that the call's result initialises is told by the
            # return, since the call constructed it.
            result = self.result_variable(index)
            self.constructed(index, skip=result)
            self.returned(index, result)
        elif at == "visible":
            # An inlined call leaves no call moment: a local constructed
            # before it is told before the debugger is seen using it.
            self.constructed(index)
            self.visible(index)
        elif at == "main returned":
            self.main_returns(index)
        elif at == "end":
            self.end(index)
        elif at == "crash":
            self.crash(index)

    # One kind of step each.

    def start(self, index):
        here = self.worlds[index]
        statics = [p for p in here["places"] if p["kind"] == "variable"
                   and p.get("scope") == "static"]
        before = self.lifetimes.live_at(index)

        def caption(language):
            said = [say(language, "cxx.start", variables=listed(language, [
                say(language, "variable.with.type", name=p["what"],
                    type=p["type"]) for p in statics]))]
            if statics:
                said.append(say(language, "run.start.where", values=say(
                    language, "list.values").join(
                        say(language, "variable.value", name=p["what"],
                            value=self.describe(p, language))
                        for p in statics)))
            said += self.initialisation(language, statics)
            if before:
                said.append(say(language, "run.start.runtime",
                                blocks=sizes(language, before)))
            return said
        self.add(index, "start", self.declared.get("main"), caption)

    def initialisation(self, language, statics):
        """Which namespace-scope variables code wrote before main, from
        their bytes at the program's start and at main: those are
        dynamically initialised. The others hold the bytes they were loaded
        with, which constant initialisation guarantees and a compiler may
        also choose; the run cannot tell those two apart, and says so."""
        written = self.facts.get("written_before_main")
        names = [p["what"] for p in statics]
        if not names:
            return []
        if written is None:
            return [say(language, "run.start.unseen")]
        dynamic = [n for n in names if written.get(n)]
        loaded = [n for n in names if written.get(n) is False]
        said = []
        if loaded:
            # What the declaration itself guarantees, read from its text:
            # no initialiser and a constexpr default constructor, or a
            # scalar with none, which is zero-initialised.
            kinds = {p["what"]: self.static_initialisation(p)
                     for p in statics if p["what"] in loaded}
            said.append(captions.count(
                language, "run.start.image" if None in kinds.values()
                else "run.start.image.guaranteed", len(loaded),
                names=listed(language, loaded)))
            for kind, key in (("constant", "cxx.start.constant.default"),
                              ("zero", "cxx.start.zero"),
                              (None, "cxx.start.constant")):
                names = [n for n in loaded if kinds[n] == kind]
                if names:
                    said.append(captions.count(language, key, len(names),
                                               names=listed(language, names)))
        if dynamic:
            said += [captions.count(language, "cxx.start.dynamic",
                                    len(dynamic),
                                    names=listed(language, dynamic)),
                     say(language, "run.start.dynamic",
                         names=listed(language, dynamic))]
        unread = [n for n in names if n not in written]
        if unread:
            said.append(say(language, "run.start.unread",
                            names=listed(language, unread)))
        return said

    def static_initialisation(self, place):
        """'constant' for a namespace-scope variable declared without an
        initialiser whose type's default constructor is constexpr (C++20:
        unique_ptr, shared_ptr, vector, string, string_view), 'zero' for a
        pointer declared without one, else None: its initialiser decides,
        which this report does not evaluate."""
        text = self.line_text(self.declared.get(place["what"]))
        name = place["what"].rpartition("::")[2]
        found = re.search(rf"\b{re.escape(name)}\s*(.*?);", text)
        if not found or found.group(1).strip() not in ("", "{}", "= {}"):
            return None
        if place.get("shape") in ("unique_ptr", "shared_ptr", "vector",
                                  "string", "string_view"):
            return "constant"
        if place.get("shape") == "pointer" and not found.group(1).strip():
            return "zero"
        return None

    def result_variable(self, index):
        """main's local that a call returning a class by value constructed
        in its place: the address the call hands back is the local's."""
        moment = self.moments[index]
        returns = moment.get("returns", "")
        value = moment.get("value")
        if not value or returns.endswith(("*", "&")) or returns == "void":
            return None
        return next((p for p in self.worlds[index]["places"]
                     if p["kind"] == "variable" and p.get("scope") == "main"
                     and p.get("address") == value
                     and p.get("shape") == "record"
                     and p.get("value") is not None
                     and p["what"] not in self.previous.get(
                         "constructed", ())), None)

    def constructed(self, index, skip=None):
        """main's locals that hold a whole value for the first time."""
        here = self.worlds[index]
        for local in here["places"]:
            if local["kind"] != "variable" or local.get("scope") != "main" \
                    or local["what"] in self.previous.get("constructed", ()) \
                    or local is skip:
                continue
            # Before its declaration a local's slot holds whatever was
            # there: it is constructed when its line is reached.
            if local.get("shape") != "record" or \
                    local.get("value") is None or not self.in_scope(local):
                continue
            self.previous.setdefault("constructed", set()).add(local["what"])
            inline = [f for f, v in local["value"].items()
                      if isinstance(v, str) and not any(
                          p["kind"] == "characters" and p["what"].startswith(
                              f"{local['what']}.{f}'")
                          for p in here["places"])]

            declared = line_in(local.get("declared"),
                               self.declared.get("main"))
            # Lines after its declaration ran before this first sight: its
            # value now is not the one it was initialised with.
            late = declared is not None and any(
                (line_in(self.moments[j].get("source"),
                         self.declared.get("main")) or 0) > declared
                for j in range(index))
            if late:
                def caption(language, local=local, inline=inline):
                    said = [say(language, "run.constructed.late",
                                name=local["what"], type=local["type"],
                                declared=local["declared"],
                                value=text_form(local["value"]))]
                    if local.get("address") is not None:
                        said.append(say(language, "run.constructed.frame",
                                        address=f"{local['address']:#x}"))
                    return said
                moment = self.moments[index]
                self.add(index, "line", moment.get("source") or
                         local.get("declared"), caption,
                         before_call=moment.get("function")
                         if moment["at"] == "call" else None)
                continue

            def caption(language, local=local, inline=inline):
                said = [say(language, "cxx.constructed", name=local["what"],
                            type=local["type"],
                            value=text_form(local["value"]))]
                said += self.aggregate_initialised(language, local)
                if local.get("address") is not None:
                    said.append(say(language, "run.constructed.frame",
                                    address=f"{local['address']:#x}"))
                if inline:
                    said.append(say(language, "lib.short.string",
                                    fields=listed(language, inline)))
                said += self.layout(language, local, index)
                return said + self.literal_notes(language, local)
            moment = self.moments[index]
            self.add(index, "line", local.get("declared"), caption,
                     before_call=moment.get("function")
                     if moment["at"] == "call" else None)

    def layout(self, language, local, index):
        """How a local of a class of ours lies in memory, from the sizes and
        addresses the debugger read of it and its members: told once per
        class."""
        root = next((r for r in self.moments[index]["state"]["roots"]
                     if r.get("name") == local["what"]
                     and r.get("scope") == "main"), None)
        value = (root or {}).get("value") or {}
        fields = value.get("fields") or []
        told = self.previous.setdefault("laid out", set())
        if value.get("kind") != "record" or value.get("address") is None \
                or not fields or any(f.get("address") is None or
                                     f.get("size") is None
                                     for _, f in fields) or \
                (value.get("type"), language) in told:
            return []
        told.add((value.get("type"), language))
        start = value["address"]
        said = [say(language, "run.layout", type=value["type"],
                    size=value["size"], members=listed(language, [
                        say(language, "member.layout", name=name,
                            type=f["type"], offset=f["address"] - start,
                            bytes=say(language, "bytes", n=f["size"]))
                        for name, f in fields])),
                say(language, "cxx.layout")]
        for name, f in fields:
            if f.get("kind") == "string" and f.get("inline") and \
                    f.get("data") is not None and f.get("capacity"):
                said.append(say(language, "lib.layout.string",
                                name=f"{local['what']}.{name}",
                                bytes=say(language, "bytes", n=f["size"]),
                                offset=f["data"] - f["address"],
                                buffer=say(language, "bytes",
                                           n=f["capacity"] + 1),
                                capacity=f["capacity"]))
        return said

    def aggregate_initialised(self, language, local):
        """Aggregate initialisation, where the local's class is an
        aggregate and its declaration gives each member its initialiser in
        braces: no constructor of the class runs."""
        found = (self.facts.get("aggregates") or {}).get(local["what"])
        pairs = aggregate_pairs(found, local["what"]) if found else None
        if not pairs:
            return []
        return [say(language, "cxx.constructed.aggregate",
                    type=local["type"], members=listed(language, [
                        say(language, "member.from", name=name,
                            initialiser=initialiser)
                        for name, initialiser in pairs]))]

    def call(self, index):
        moment = self.moments[index]
        group = self.pending
        self.pending = []
        made = [self.moments[i]["block"] for i in group
                if self.moments[i]["at"] == "new"]
        released = [self.moments[i]["block"] for i in group
                    if self.moments[i]["at"] == "delete"
                    and self.moments[i].get("block")]
        arguments = self.arguments(index, moment["function"])

        first_call = not moment.get("inlined") and \
            not self.previous.get("called")
        declaration = None
        if not moment.get("inlined") and moment["function"] not in \
                self.previous.setdefault("kept", set()):
            self.previous["kept"].add(moment["function"])
            declaration = self.facts.get("declarations", {}).get(
                moment["function"])
        if not moment.get("inlined"):
            self.previous["called"] = True

        def caption(language):
            said = []
            if made:
                said.append(captions.count(
                    language, "lib.call.temporaries", len(made),
                    blocks=sizes(language, made),
                    line=moment.get("source") or UNREAD))
                if released:
                    said.append(captions.count(
                        language, "run.call.temporaries.released",
                        len(released), blocks=sizes(language, released)))
            said.append(say(language, "run.call.inlined"
                            if moment.get("inlined") else "cxx.call",
                            function=moment["function"],
                            arguments=", ".join(
                                shown if isinstance(shown, str) else
                                say(language, shown[0], **shown[1])
                                for shown in arguments)))
            if first_call:
                said.append(say(language, "cxx.call.as.if"))
            if declaration:
                said.append(say(language, "run.call.kept" if asks_out_of_line(
                    declaration["text"], moment["function"])
                    else "run.call.kept.chosen",
                    function=moment["function"],
                    declared=declaration["source"],
                    text=declaration["text"]))
            return said
        self.add(index, "write" if made else "call", moment.get("source"),
                 caption, group=group)

    def arguments(self, index, function):
        """The callee's parameters as the debugger reads them at its first
        instruction: text in quotes, an address as the place it is; a
        phrase (key, values) where words say it."""
        here = self.worlds[index]
        shown = []
        for place in here["places"]:
            if place.get("scope") != function or \
                    not place.get("argument"):
                continue
            value = place.get("value")
            held = place.get("holds") if place.get("holds") is not None \
                else place.get("refers")
            if held is not None:
                target = self.target_of(here, held, place.get("type"))
                if target is not None and self.root_of(target["what"]) == \
                        self.root_of(place["what"]):
                    # What the parameter itself leads to (a new object it
                    # is given): the caller has no name for it.
                    target = None
                # A reference names its object; a pointer its address. A
                # reference to an object no place names is no address: it
                # is said as the object there.
                reference = (place.get("type") or "").endswith("&")
                if target:
                    shown.append(("" if reference else "&") + target["what"])
                elif reference and not held:
                    # *p of an empty owner: no object is there.
                    shown.append(("arg.referred.null", {}))
                elif reference:
                    shown.append(("arg.referred", {
                        "type": unqualified(re.sub(r"\s*&+\s*$", "",
                                                   place["type"])),
                        "address": f"{held:#x}"}))
                else:
                    shown.append(f"{held:#x}")
            elif isinstance(value, str):
                shown.append('"' + printable(value) + '"')
            elif value is not None:
                shown.append(str(value))
        # Parameters the debugger could not read are not left out as if
        # the call had none.
        declared = parameter_count((self.facts.get("declarations", {})
                                    .get(function) or {}).get("text", ""))
        if len(shown) < declared:
            shown.append("…")
        return shown

    @staticmethod
    def target_of(here, address, type_):
        """The place a pointer or a reference of type_ leads to, in a
        moment's world: one of the type it leads to where one is at the
        address (a vector's element [0], not its buffer); else the
        outermost place there, where it is an object C++ can name."""
        pointee = unqualified(re.sub(r"\s*[*&]+\s*$", "", type_ or ""))
        typed = [p for p in here["places"] if p.get("address") == address
                 and unqualified(p.get("type")) == pointee]
        if typed:
            return typed[0]
        # Another type at that address (a record whose first member the
        # pointer leads to) is not what it points to: no name is guessed.
        target = here["at"].get(address)
        path = target.get("path") if target else None
        if target is None or path and paths.last(path) in (
                "buffer", "characters", "control") or pointee and \
                pointee != unqualified(target.get("type")):
            return None
        return target

    def returned(self, index, result=None):
        moment = self.moments[index]
        here = self.worlds[index]
        if result is not None:
            self.returned_into(index, result)
            return
        returns = moment.get("returns", "")
        reference = returns.endswith("&")
        value = moment.get("value") if returns.endswith(("*", "&")) \
            else None
        target = self.target_of(here, value, returns) if value else None
        held = [p for p in here["places"] if p.get("scope") == "main"
                and p.get("location") in ("optimized out", "register")
                and p.get("declared") == moment.get("source")]

        def caption(language):
            if target is None:
                return [say(language, "cxx.return",
                            function=moment["function"])]
            if reference:
                said = [say(language, "cxx.return.reference",
                            function=moment["function"],
                            target=target["what"]),
                        say(language, "run.return.reference",
                            target=target["what"], value=f"{value:#x}")]
            else:
                said = [say(language, "cxx.return.address",
                            function=moment["function"],
                            target=target["what"]),
                        say(language, "run.return.value",
                            value=f"{value:#x}")]
            for local in held:
                said.append(say(language, "cxx.return.bound"
                                if local.get("shape") == "reference"
                                else "cxx.return.kept",
                                name=local["what"], target=target["what"]))
                if local["location"] == "register":
                    said.append(say(language, "run.return.register",
                                    name=local["what"],
                                    register=local.get("register")))
                else:
                    said.append(say(language, "run.return.not.visible",
                                    name=local["what"]))
            return said
        caption = self.with_result(index, caption)
        self.add(index, "return", moment.get("source"), caption,
                 function=moment["function"],
                 stop=target is not None or self.changed_since_call(index))

    def returned_into(self, index, local):
        """A call returning a class by value whose result is a local of
        main: the call is a prvalue, so the local is the result object."""
        moment = self.moments[index]
        function = moment["function"]
        self.previous.setdefault("constructed", set()).add(local["what"])
        here = self.worlds[index]
        inline = [f for f, v in local["value"].items()
                  if isinstance(v, str) and not any(
                      p["kind"] == "characters" and p["what"].startswith(
                          f"{local['what']}.{f}'") for p in here["places"])]

        def caption(language):
            values = dict(function=function, frame="main",
                          name=local["what"], type=local["type"])
            said = [say(language, "cxx.return.result.variable", **values),
                    *self.elision(language, function, local["type"], {
                        k: v for k, v in values.items() if k != "name"}),
                    say(language, "run.return.result.variable.where",
                        register="rax", address=f"{local['address']:#x}",
                        **values),
                    say(language, "cxx.constructed", name=local["what"],
                        type=local["type"], value=text_form(local["value"]))]
            if inline:
                said.append(say(language, "lib.short.string",
                                fields=listed(language, inline)))
            return said
        self.add(index, "return", moment.get("source"), caption,
                 function=function, stop=True)

    def changed_since_call(self, index):
        """Whether the call that returns at this moment changed anything
        main's objects own (its own frame's locals aside)."""
        function = self.moments[index]["function"]
        call = next((i for i in range(index - 1, -1, -1)
                     if self.moments[i]["at"] == "call"
                     and self.moments[i].get("function") == function), None)
        if call is None or call not in self.worlds:
            return False

        # What main's objects own: not main's own locals, whose place the
        # debugger may find or lose on the way.
        def kept(found):
            return sorted(repr(sorted(p.items())) for p in found["places"]
                          if p.get("scope") in (None, "static")
                          and not self.of_temporary(p["what"]))
        return kept(self.worlds[call]) != kept(self.worlds[index])

    def visible(self, index):
        here = self.worlds[index]
        for name in self.moments[index].get("names", []):
            local = here["named"].get(name)
            if local is None or local.get("location") != "register":
                continue
            # Seen in the same register, holding the same, at the step
            # before: a new range of the same place tells nothing new.
            before = self.previous.get("places", {}).get(local["what"])
            if before and all(before.get(key) == local.get(key) for key in (
                    "location", "register", "holds", "refers", "value")):
                continue
            held = local.get("holds") or local.get("refers")
            target = self.target_of(here, held, local.get("type")) \
                if held else None

            def caption(language, local=local, target=target):
                said = [say(language, "run.visible", name=local["what"],
                            register=local.get("register") or UNREAD,
                            value=self.describe(local, language))]
                if target is not None:
                    said.append(say(language, "cxx.visible.refers"
                                    if local.get("shape") == "reference"
                                    else "cxx.visible.points",
                                    target=target["what"]))
                return said
            self.add(index, "line", self.moments[index].get("source"),
                     caption)

    def temporaries_ended(self, group):
        blocks = [self.moments[i]["block"] for i in group]
        after = group[-1] + 1
        self.add(after, "delete", self.moments[group[0]].get("source"),
                 lambda language: [
                     say(language, "cxx.statement.ends"),
                     say(language, "run.statement.freed",
                         blocks=sizes(language, blocks))],
                 group=group, state_of=group[-1], after=True,
                 statement_ended=True)

    def made(self, index):
        moment = self.moments[index]
        block = moment["block"]
        after = index + 1
        later = self.worlds.get(after) or {"owners": {}, "at": {}}
        owner = later["owners"].get(block["address"]) or block["first"]
        ran = self.operation(index)
        call = ran.call
        if self.last_step(owner) == "characters":
            now = later["owners"].get(block["address"])
            path = self.path_of(owner)
            # A string that already held a value and later owns this very
            # block took it over from the temporary: no copy does that.
            # The same object, by address, before and once it owns the
            # block: a path may lead to another object by then (reset).
            holder = paths.expression(paths.object_of(path)) \
                if path is not None else None
            was = (self.worlds.get(index) or {"named": {}})["named"].get(
                holder)
            gets = (self.worlds.get(min(block["names"], default=-1)) or {
                "named": {}})["named"].get(holder)
            # A local whose declaration is still running is being
            # initialised, not assigned: it held no value before.
            taken_over = not now and path is not None and \
                not paths.is_temporary(path) and was is not None and \
                self.in_scope(was) and gets is not None and \
                was.get("address") == gets.get("address")

            # A string that outgrew its capacity (libstdc++'s _M_mutate, or
            # a function that lengthens a string allocating where mingw-w64
            # leaves _M_mutate inlined)
            # gets a block sized by the growth rule, not by its final text.
            grown = "_M_mutate" in ran.chain or (
                ran.key == "string" and ran.function in STRING_GROWERS
                and "_M_create" in ran.chain)
            held = block.get("held") or {}
            capacity = block["size"] - 1
            length = len(held["value"].encode("utf-8")) if isinstance(
                held.get("value"), str) and held.get(
                    "capacity") == capacity else None

            def caption(language):
                bytes_ = say(language, "bytes", n=block["size"])
                words = self.words(now or owner, language, up=1)
                if grown:
                    said = [say(language, "lib.made.characters.grown",
                                call=call or "operator new", bytes=bytes_,
                                capacity=capacity),
                            say(language, "lib.made.characters.grown.owned"
                                if now else
                                "lib.made.characters.grown.temporary",
                                owner=words)]
                    if length is not None and length < capacity:
                        said.append(say(language,
                                        "lib.made.characters.room",
                                        owner=self.words(owner, language,
                                                         up=1),
                                        length=length))
                else:
                    said = [say(language, "lib.made.characters" if now
                                else "lib.made.characters.temporary",
                                bytes=bytes_, owner=words)]
                if taken_over:
                    said.append(say(language, "cxx.characters.taken.over",
                                    owner=self.words(owner, language, up=1)))
                return said
        elif block.get("temporary") and (moment.get("temporaries") or {}).get(
                "named_result"):
            # A maker's result that initialises a variable the debugger
            # cannot see: the object and its owner are not read.
            maker = moment["temporaries"]

            def caption(language):
                return [say(language, "run.made.named.hidden",
                            call=maker["call"], object=maker["object"],
                            name=maker["named_result"],
                            bytes=say(language, "bytes", n=block["size"]),
                            address=f"{block['address']:#x}")]
        elif block.get("owner_unseen") and ran.key == "string" and \
                ran.function == "basic_string" and "_M_create" in ran.chain:
            # A string's constructor made the block: the string is known,
            # its owner is not.
            def caption(language):
                return [say(language, "lib.made.characters.constructed",
                            bytes=say(language, "bytes", n=block["size"]),
                            address=f"{block['address']:#x}"),
                        say(language, "run.made.unseen.string")]
        elif block.get("owner_unseen") and ran.key == "string" and \
                ran.function in STRING_GROWERS and "_M_create" in ran.chain:
            # A string outgrew its capacity (name + "...": operator+ copies
            # the name into a new string and appends): the growth is known,
            # the string that owns the block is not.
            def caption(language):
                return [say(language, "lib.made.characters.grown",
                            call=call or "operator new",
                            bytes=say(language, "bytes", n=block["size"]),
                            capacity=block["size"] - 1),
                        say(language, "run.made.unseen.string.block")]
        elif block.get("owner_unseen") and ran.key == "make" and \
                made_type(moment.get("calls")):
            # A maker that ran, whose result went where no stop sees it: the
            # maker and its type are known, what holds the object is not.
            def caption(language):
                return [say(language, "run.made.unseen.maker",
                            call=ran.function,
                            type=made_type(moment.get("calls")),
                            bytes=say(language, "bytes", n=block["size"]),
                            address=f"{block['address']:#x}")]
        elif block.get("temporary"):
            def caption(language):
                return [say(language, "run.made.unseen" if block.get(
                    "owner_unseen") else "run.made.temporary",
                            bytes=say(language, "bytes", n=block["size"]),
                            address=f"{block['address']:#x}")]
        else:
            thing = later["named"].get(owner)
            # An owner's path names, by the next stop, the object it leads
            # to then: the one made here only if it is at this block.
            if thing is None or thing.get("address") not in (
                    None, block["address"]):
                first = min(block["names"], default=None)
                thing = (self.worlds[first]["named"].get(block["names"][
                    first]) if first is not None else None) or \
                    later["at"].get(block["address"]) or block.get("held")

            control = next((p for p in later.get("places", [])
                            if p["kind"] == "control"
                            and p["address"] == block["address"]), None)
            same_statement = after < len(self.moments) and self.moments[
                after].get("source") == moment.get("source")

            def caption(language):
                bytes_ = say(language, "bytes", n=block["size"])
                address = f"{block['address']:#x}"
                if control is not None:
                    return [say(language, "cxx.made.shared",
                                call=call or UNREAD,
                                type=(thing or {}).get("type", UNREAD),
                                value=text_form((thing or {}).get("value"))),
                            say(language, "run.made.shared.owner",
                                owner=later["owners"].get(
                                    block["address"], UNREAD)[1:],
                                count=control.get("use_count")),
                            say(language, "lib.made.shared.block",
                                bytes=bytes_, address=address)]
                # Nothing between our line and operator new: a
                # new-expression of ours.
                new_expression = not moment.get("calls")
                # A maker given a temporary of the type it makes constructs
                # the new object from that temporary: said once, as what ran.
                maker = moment.get("temporaries") or {}
                from_temporary = call and maker.get("parameter") and \
                    maker.get("arguments") == [maker.get("object")]
                said = [say(language, (
                            "cxx.made.from.temporary.copy"
                            if maker.get("construction") == "copy" else
                            "cxx.made.from.temporary") if from_temporary else
                            "cxx.made" if call else
                            "cxx.made.new" if new_expression else
                            "cxx.made.unknown", call=call or "new",
                            type=(thing or {}).get("type", UNREAD)),
                        # The value is the next stop's: the constructed one
                        # only while this statement still runs there.
                        say(language, "run.made.value.now" if same_statement
                            else "run.made.value.later",
                            type=(thing or {}).get("type", UNREAD),
                            value=text_form((thing or {}).get("value"))),
                        say(language, "run.made.block", bytes=bytes_,
                            address=address)]
                said += self.literal_notes(language, thing)
                now = later["owners"].get(block["address"])
                if now and later["how"].get(block["address"]) == "holds":
                    said.append(say(language, "run.owned.raw",
                                    owner=now[1:]))
                elif now and self.of_temporary(now):
                    # make_unique's own result: said with its temporaries.
                    pass
                elif now:
                    said.append(self.ownership(language, now))
                else:
                    # A new-expression yields a plain pointer, which owns
                    # nothing: no temporary owns what it made.
                    said.append(say(language, "run.made.unowned" if call
                                    else "run.made.new.unowned"
                                    if new_expression
                                    else "run.made.unowned.unknown",
                                    call=call or ""))
                    if not call and new_expression:
                        said.append(say(language, "cxx.made.new.pointer"))
                return said
        earlier = next((b for b in reversed(self.lifetimes.all)
                        if b["address"] == block["address"]
                        and b["given_back"] is not None
                        and b["given_back"] < index), None)
        if earlier is not None:
            told = caption
            step = earlier.get("released_step")

            def caption(language):
                return told(language) + [say(
                    language, "run.made.reused",
                    address=f"{block['address']:#x}",
                    what=self.block_name(earlier, language), step=step or UNREAD),
                    say(language, "cxx.made.reused")]
        taken = later["owners"].get(block["address"])
        # Only where the maker's own function can assign to the owner: a
        # local of a caller took the result by a return, not by assignment.
        maker_function = (moment.get("temporaries") or {}).get("function")
        assigned = self.parent_key(taken) \
            if self.last_step(taken) == "pointee" \
            and not self.path_of(taken)["steps"][:-1] \
            and not self.of_temporary(taken) and (
                maker_function is None or self.path_of(taken)["root"].get(
                    "scope") in ("static", maker_function)) else None
        if assigned and self.kept_by_nobody(index, after, assigned):
            # The owner's object before is neither its own nor deleted: more
            # ran before the next stop than one assignment, and no
            # allocation marks it.
            told_so_far, owner = caption, assigned

            def caption(language):
                return told_so_far(language) + [say(
                    language, "run.owner.unexplained", owner=owner)]
            assigned = None
        caption = self.with_maker_temporaries(
            moment, caption, assigned,
            self.stored_without_growth(index, taken, later))
        # Where the owner is out of sight, the next stop may be far on (the
        # next statement's call): the step shows operator new's own moment.
        hidden = block.get("temporary") and (
            moment.get("temporaries") or {}).get("named_result")
        self.add(index if hidden else after, "new", moment.get("source"),
                 caption, group=[index])

    def next_stop_of_ours(self, index):
        """The first moment from index on that is no allocation: a stop in
        our code."""
        return next((i for i in range(index, len(self.moments))
                     if self.moments[i]["at"] not in (
                         "new", "delete", "leaving", "back")),
                    len(self.moments))

    def let_go(self, block, index):
        """Whether a block lies owned by nothing from the moment index on:
        it is neither given back nor owned again by our next stop."""
        until = self.next_stop_of_ours(index)
        if block["given_back"] is not None and block["given_back"] <= until:
            return False
        return not any(
            block["address"] in (self.worlds.get(i) or {"owners": {}})[
                "owners"] for i in range(index, until + 1))

    def kept_by_nobody(self, before, after, owner):
        """Whether the object the owner held at moment before is, by moment
        after, neither held by it nor deleted, and owned by nothing."""
        then = (self.worlds.get(before) or {"named": {}})["named"].get(owner)
        held = (then or {}).get("holds")
        if not held:
            return False
        block = next((b for b in self.lifetimes.live_at(after)
                      if b["address"] == held), None)
        return block is not None and self.let_go(block, after)

    def literal_notes(self, language, place):
        """Where the characters of each text field of a newly made object
        come from: a literal in the executable's read-only data, or the
        instructions the optimizer folded it into."""
        notes = []
        value = (place or {}).get("value")
        if not isinstance(value, dict):
            return notes
        literals = self.facts.get("literals", {})
        for field, text in value.items():
            found = literals.get(text) if isinstance(text, str) else None
            if found is None:
                continue
            if found["in"] == "read-only data":
                notes.append(say(language, "run.literal.data", text=text,
                                 field=field, section=found["section"],
                                 address=f"{found['address']:#x}"))
            else:
                notes.append(say(
                    language, "run.literal.code", text=text, field=field,
                    function=found["function"],
                    instructions="; ".join(found["instructions"])))
        return notes

    def ownership(self, language, what):
        """Who owns an object, said the way its owner path reads."""
        path = self.path_of(what)
        if path and paths.last(path) == "pointee" and \
                paths.last(paths.parent(path)) == "element":
            element = paths.parent(path)
            return say(language, "run.owned.element",
                       vector=paths.words(paths.parent(element), language),
                       index=element["steps"][-1][1])
        if path and paths.last(path) == "pointee":
            return say(language, "run.owned",
                       owner=paths.words(paths.parent(path), language))
        return say(language, "run.owned.inside",
                   owner=self.words(what, language))

    def growth(self, group, ran, vector_name):
        new = self.moments[group[0]]["block"]
        after = group[-1] + 1
        before = self.worlds.get(group[0], {"named": {}})
        later = self.worlds.get(after, {"named": {}})
        old = before["named"].get(vector_name) or {}
        now = later["named"].get(vector_name) or {}
        capacity = now.get("capacity") if now.get("storage") == \
            new["address"] else None
        # Where no stop after it sees the vector (a local out of sight),
        # its allocator asked for capacity times the element's size.
        size = old.get("element_size")
        if capacity is None and size and new["size"] % size == 0:
            capacity = new["size"] // size
        # The call that grew the vector, as the library names it; where the
        # debug information names no function (mingw-w64's link-time
        # optimization), as our line writes it.
        call = ran.call if ran.key == "realloc" else None
        # Where the call our line made was inlined, the chain names only
        # the library's inner function: our line says which call it was.
        if call is None or call.startswith("_M_"):
            text = self.line_text(self.moments[group[0]].get("source"))
            found = set(re.findall(r"\.(reserve|push_back|emplace_back|"
                                   r"resize|insert|emplace|shrink_to_fit)\(",
                                   text))
            call = found.pop() if len(found) == 1 else call
        reserve = bool(call and call.endswith("reserve"))
        shrink = call in ("shrink_to_fit", "_M_shrink_to_fit")
        kept = old.get("length", 0)
        old_buffer = before["named"].get(f"{vector_name} buffer") or {}
        new_buffer = later["named"].get(f"{vector_name} buffer") or {}
        by_value = "elements" in new_buffer
        # The elements were copied where a copy constructor ran inside the
        # reallocation (its move constructor may throw), else moved: seen
        # by an allocation inside it, or by the constructors counted
        # between the new buffer and the old one's release.
        # The new elements are constructed in the same window: copies of
        # an lvalue when push_back or insert took one (_M_realloc_insert of
        # an lvalue reference), which are not the old elements' copies.
        inserts = [found.group(1) for found in (
            re.search(r"_M_realloc_insert<(.+?)>\(", call_)
            for call_ in self.moments[group[0]].get("calls") or [])
            if found]
        lvalue = any(a.endswith("&") and not a.endswith("&&")
                     for a in inserts)
        rvalue = bool(inserts) and not any(a.endswith("&") for a in inserts)
        length = now.get("length", 0)
        # Which new element each old one became, from what identifies them:
        # the object an owning pointer leads to, or the value held in
        # place; an append puts the new ones at the end.
        if by_value:
            def identities(state, count):
                return [(state["named"].get(f"{vector_name}[{i}]") or
                         {}).get("value") for i in range(count)]
        else:
            def identities(state, count):
                buffer = state["named"].get(f"{vector_name} buffer") or {}
                return (buffer.get("entries") or [])[:count]
        appends = call in ("push_back", "emplace_back", "resize",
                           "_M_default_append")
        placed = changes.relocation(
            identities(before, kept), identities(later, length),
            kept if appends or reserve or shrink else None)
        mapping, inserted = placed if placed else ({}, [])
        # A block a copy constructor allocated (a long name's characters)
        # that a new element owns afterwards is that element's copy.
        vector_path = self.path_of(vector_name)
        new_elements = [paths.then(vector_path, "element", i)
                        for i in inserted] if vector_path else []

        def new_elements_copy(index):
            owner = self.path_of(later["owners"].get(
                self.moments[index]["address"]))
            return owner is not None and any(
                paths.starts_with(owner, element) for element in new_elements)
        copied = any(self.operation(i).key == "special"
                     and self.operation(i).detail[0] == "copy"
                     and not new_elements_copy(i) for i in group) or (
            by_value and kept > 0 and self.constructions(
                group, (now.get("element") or old.get("element")),
                "copy") - (length - kept if lvalue else 0) >= kept)
        moved = []
        if by_value:
            for i, j in sorted(mapping.items(), key=lambda item: item[1]):
                was = before["named"].get(f"{vector_name}[{i}]")
                is_ = later["named"].get(f"{vector_name}[{j}]")
                if was and is_:
                    moved.append((j, label(is_), was["address"],
                                  is_["address"]))
        # The state after the reallocation is the next moment's; where that
        # moment is already inside another change of the vector (an erase
        # right after a push_back), what the elements held just after the
        # reallocation was never seen, and nothing is claimed of it.
        seen_after = not self.inside_another_change(after, vector_path,
                                                    made_too=True)
        stayed = [] if by_value or not seen_after else [
            label(before["at"].get(a)) for a in
            (old_buffer.get("entries") or [])[:kept] if a in
            (new_buffer.get("entries") or [])]
        stored = []
        for i in inserted:
            element = later["named"].get(f"{vector_name}[{i}]") or \
                later["named"].get(f"*{vector_name}[{i}]")
            if element:
                stored.append((i, label(element)))

        element = now.get("element") or old.get("element") or UNREAD
        owning = element.startswith(("std::unique_ptr", "std::shared_ptr"))
        # A class without a move constructor is copied from an rvalue too.
        unmovable = by_value and (self.facts.get("from_rvalue") or {}).get(
            element) == "copy"
        emptied = self.emptied_temporaries(before, later, vector_name,
                                           inserted) if owning else {}
        stored_key = ("cxx.growth.stored.emplaced" if call == "emplace_back"
                      else "cxx.growth.stored.owner") if owning else \
            "cxx.growth.stored.pointer" if element.endswith("*") else \
            "cxx.growth.stored.value.copied" if lvalue else \
            "cxx.growth.stored.value.unmovable" if unmovable and call in (
                "push_back", "insert") else \
            "cxx.growth.stored.value.moved" if rvalue and call in (
                "push_back", "insert") else "cxx.growth.stored.value"

        def caption(language):
            values = dict(vector=vector_name,
                          capacity=capacity if capacity is not None else UNREAD,
                          bytes=say(language, "bytes", n=new["size"]),
                          needed=max(length, kept + 1), kept=kept,
                          position=inserted[0] if inserted else kept,
                          call=call or say(language, "growth.call.unnamed"))
            if shrink:
                said = [say(language, "cxx.growth.shrink",
                            size=now.get("length", 0), **values),
                        say(language, "lib.growth.shrink",
                            size=now.get("length", 0),
                            before=old.get("capacity", 0), **values),
                        say(language, "run.growth.bytes", **values)]
            elif reserve:
                said = [say(language, "cxx.growth.reserve", **values),
                        say(language, "run.growth.bytes", **values)]
                if len(group) > 1:
                    said.append(say(language, "cxx.growth.released"))
            elif not old.get("capacity"):
                said = [say(language, "cxx.growth.first", **values),
                        say(language, "lib.growth.first", **values)]
            else:
                said = [captions.count(language, "cxx.growth", kept,
                                       **values),
                        say(language, "lib.growth.order" if placed
                            else "lib.growth.order.unplaced", **values)]
            if placed is None and kept:
                said.append(say(language, "run.growth.unplaced"))
            # Told in the order libstdc++ works in: the new element is
            # constructed in the new buffer before the old ones are moved.
            for i, name in stored:
                said.append(say(language, stored_key, name=name, index=i,
                                element=element, call=call))
                if i in emptied:
                    said.append(say(language, "cxx.made.moved.element",
                                    index=i, vector=vector_name,
                                    result=emptied[i],
                                    call=call or say(language,
                                                     "growth.call.unnamed")))
            if copied:
                said.append(say(language, "cxx.growth.copied.unmovable"
                                if unmovable else "cxx.growth.copied",
                                element=element))
            for i, name, was, is_ in moved:
                said.append(say(language, "run.growth.copied" if copied
                                else "run.growth.moved", name=name,
                                index=i, old=f"{was:#x}", new=f"{is_:#x}"))
            if moved:
                said.append(say(language, "cxx.growth.copied.destroyed"
                                if copied else "cxx.growth.moved.destroyed"))
            if moved and not copied:
                # Moving is C++'s choice, made by the type: the run shows
                # which one it made.
                said.append(say(language, "cxx.growth.moved.why",
                                element=element))
            if stayed and owning:
                said.append(captions.count(language, "cxx.growth.stayed",
                                           len(stayed),
                                           names=listed(language, stayed)))
            elif stayed:
                said.append(captions.count(language,
                                           "cxx.growth.stayed.pointers",
                                           len(stayed),
                                           names=listed(language, stayed)))
            if old.get("capacity") and not reserve and not shrink:
                said.append(say(language, "lib.growth.factor",
                                before=old["capacity"],
                                after=capacity if capacity is not None
                                else UNREAD))
            return said
        # The reallocation as the table reports it, from the states just
        # before the new buffer was handed out and just after the old one
        # was freed: objects that owning pointers lead to never move.
        before_storage = old.get("storage", 0)
        held_before = (old_buffer.get("entries") or [])[:kept] \
            if not by_value else [moved_from for _, _, moved_from, _ in moved]
        new_entries = new_buffer.get("entries") or []
        held_after = None if not seen_after or not placed else \
            [new_entries[mapping[i]] for i in range(kept)
             if mapping[i] < len(new_entries)] \
            if not by_value else [moved_to for _, _, _, moved_to in moved]
        reallocation = {
            "vector": vector_name,
            "elements": "values" if by_value else "owning pointers",
            "storage_before": before_storage,
            "capacity_before": old.get("capacity", 0),
            # As the vector's own pointer says: it must lead to a live
            # heap block, which the table checks.
            "storage_after": now.get("storage") or new["address"],
            "capacity_after": capacity or 0,
            "old_storage_released": bool(before_storage) and any(
                self.moments[i]["at"] == "delete"
                and self.moments[i]["address"] == before_storage
                for i in group),
            "records_before": held_before, "records_after": held_after}
        self.add(after, "growth", self.moments[group[0]].get("source"),
                 caption, group=group, reallocation=reallocation,
                 told_object=self.path_of(vector_name))

    def constructions(self, group, record, kind):
        """How often the copy or move constructor of a class of ours ran
        from the first moment of a reallocation to its last."""
        def count(index):
            return ((self.moments[index].get("constructed") or {})
                    .get(record) or {}).get(kind, 0)
        return count(group[-1]) - count(group[0])

    def emptied_temporaries(self, before, later, vector, inserted):
        """The new owning elements whose object a temporary owned before
        (make_unique's result): the element was move-constructed from it,
        leaving it empty. By index, the temporary's type."""
        found = {}
        for i in inserted:
            owned = later["named"].get(f"*{vector}[{i}]") or {}
            was = before.get("owners", {}).get(owned.get("address"))
            if not was or not self.of_temporary(was) or \
                    self.last_step(was) != "pointee":
                continue
            owner = before["named"].get(self.parent_key(was)) or {}
            if owner.get("type"):
                found[i] = owner["type"]
        return found

    def given_back(self, index):
        moment = self.moments[index]
        block = moment.get("block")
        after = index + 1
        source = moment.get("source")
        if block is None:
            self.problems.append(f"operator delete was given "
                                 f"{moment['address']:#x}, never handed out")
            self.add(after, "delete", source, lambda language: [say(
                language, "run.delete.unknown",
                address=f"{moment['address']:#x}")], group=[index])
            return
        held = block.get("held")
        what = block["what"]
        name = label(held) if held else None
        address = f"{block['address']:#x}"
        later = self.worlds.get(index) or {"named": {}, "at": {}}
        ran = self.operation(index)

        def owner_deletes(key):
            """An owner's sentence of the delete, then the block freed."""
            def caption(language):
                return [say(language, key,
                            owner=self.words(what, language, up=1),
                            name=name or self.block_name(block, language)),
                        say(language, "run.delete",
                            what=self.block_name(block, language),
                            bytes=say(language, "bytes", n=block["size"]),
                            address=address)]
            return caption
        if self.main_returned:
            caption, source = self.destructor(block, held, source)
            root = self.root_of(what)
            if not any(self.root_of(b["what"]) == root
                       for b in self.lifetimes.live_at(index)
                       if b is not block):
                self.ended.add(root)
        elif self.last_step(what) == "pointee" and \
                self.owner_holds(later, what) not in (
                    None, 0, block["address"]) and (
                    {"operator=", "reset"} & set(ran.chain)
                    or ran.key == "unnamed"):
            # The owner was given another object first, then deleted the
            # one it owned before: a unique_ptr's assignment does so.
            new = self.owner_holds(later, what)
            given = later["at"].get(new)
            given = label(given) if given and isinstance(
                given.get("value"), dict) and label(given) != given[
                    "what"] else None
            replaced = "cxx.delete.reset" if self.reset_ran(
                ran, source) else "cxx.delete.replaced"

            def caption(language):
                return [say(language, replaced,
                            owner=self.words(what, language, up=1),
                            name=name or self.block_name(block, language)),
                        say(language, "run.delete.replaced.named"
                            if given else "run.delete.replaced",
                            address=address, new=f"{new:#x}", given=given,
                            bytes=say(language, "bytes", n=block["size"]))]
        elif self.last_step(what) == "pointee" and \
                self.owner_holds(later, what) == 0 and re.search(
                    r"\.reset\(\s*(nullptr\s*)?\)|=\s*nullptr\b",
                    self.line_text(source)) and (
                    {"operator=", "reset"} & set(ran.chain)
                    or ran.key == "unnamed"):
            # reset() or an assignment of nullptr, told only where our line
            # empties an owner: an owner the last stop saw holding the block
            # may have been swapped or moved from since, unseen.
            emptied = "cxx.delete.reset.empty" if self.reset_ran(
                ran, source) else "cxx.delete.assigned.empty"
            caption = owner_deletes(emptied)
        elif self.last_step(what) == "pointee" and \
                "~unique_ptr" in ran.chain:
            # The owner's own end: its destructor deletes what it owns;
            # unless the owner the report last saw holds something else
            # now, and the object went on to an owner out of sight.
            ends = "run.delete.owner.unseen" if self.owner_holds(
                later, what) not in (None, block["address"]) else \
                "cxx.delete.owner.ends"
            caption = owner_deletes(ends)
        elif self.last_step(what) == "pointee" and self.owner_holds(
                later, what) not in (None, block["address"]):
            # The owner last seen holding it holds something else now:
            # the object changed hands between two stops.
            caption = owner_deletes("run.delete.owner.gone")
        else:
            # A buffer freed with records still in it: they end first,
            # destroyed where they are, whoever freed it.
            values = self.elements_in(block, self.parent_key(what)) \
                if self.last_step(what) == "buffer" else []
            # An element whose name was already destroyed is counted, not
            # named by its path.
            unnamed = any(value == f"{self.parent_key(what)}[{i}]"
                          for i, value in enumerate(values))

            def caption(language):
                said = [captions.count(language, "cxx.delete.elements.count",
                                       len(values),
                                       vector=self.words(what, language, up=1))
                        if unnamed else
                        say(language, "cxx.delete.elements",
                            vector=self.words(what, language, up=1),
                            names=listed(language, values))] if values else []
                return said + [say(language, "run.delete",
                                   what=self.block_name(block, language),
                                   bytes=say(language, "bytes",
                                             n=block["size"]),
                                   address=address)]
        # Valued as operator delete returns: the next moment may come after
        # the next object's destructor has run.
        self.add(after, "delete", source, caption, group=[index],
                 state_of=index, after=True)

    def owner_holds(self, here, what):
        """The address the owner of the object what names holds in the
        state here: a variable or member is a place of its own, an
        owning element an entry of its vector's buffer. None where the
        state does not show the owner."""
        owner = self.parent_key(what)
        if owner in here["named"]:
            return here["named"][owner].get("holds")
        path = paths.parent(self.path_of(what))
        if paths.last(path) != "element":
            return None
        index = path["steps"][-1][1]
        buffer = here["named"].get(paths.expression(
            paths.then(paths.parent(path), "buffer"))) or {}
        entries = buffer.get("entries") or []
        return entries[index] if index < len(entries) else None

    def line_text(self, source):
        """The text of one of our source lines (file:line), as the build
        compiled it; empty where the facts have none."""
        return self.facts.get("lines", {}).get(source or "", "")

    def reset_ran(self, ran, source):
        """Whether reset, rather than an assignment, gave an owner another
        object: a unique_ptr's assignment calls reset itself, so where the
        chain does not name operator=, our line says which one it wrote."""
        if "operator=" in ran.chain:
            return False
        text = self.line_text(source)
        resets = bool(re.search(r"\.reset\(", text))
        assigns = bool(re.search(r"(?<![=!<>])=(?!=)", text))
        return resets if resets != assigns else "reset" in ran.chain

    def destructor(self, block, held, source):
        """A block given back after main, by the destructor of the
        namespace-scope variable that owned it."""
        what = block["what"]
        root = self.root_of(what)
        declared = self.declared.get(root) or (
            self.local_statics.get(root) or {}).get("declared")
        name = label(held) if held else None
        how = block.get("how")

        # The order a vector destroys its elements in is the library's:
        # said at the first of several.
        path = self.path_of(what) or {"root": {}, "steps": []}
        kind = paths.last(path)
        steps = [step[0] for step in path["steps"]]
        element = steps == ["element", "pointee"]
        # A built-in array's elements are destroyed last first: said at
        # the first block its destructor frees.
        array = (self.local_statics.get(root) or self.placed_root(root)
                 or {}).get("shape") == "array"
        first_of_array = array and not any(
            self.root_of(b["what"]) == root for b in self.lifetimes.all
            if b.get("given_back") is not None and b is not block
            and b["given_back"] < block["given_back"])
        first_of_several = element and path["steps"][0][1] == 0 and any(
            self.root_of(b["what"]) == root and b is not block
            and self.last_step(b["what"]) == "pointee"
            for b in self.lifetimes.live_at(block["given_back"]))

        def caption(language):
            values = dict(root=root, declared=declared or UNREAD,
                          name=name or self.block_name(block, language),
                          bytes=say(language, "bytes", n=block["size"]),
                          what=what)
            # An array is no class and has no destructor: exit destroys its
            # elements, each by its own.
            values["ends"] = say(language, "exit.ends.array" if array
                                 else "exit.ends.destructor", **values)
            freed = say(language, "run.exit.freed", **values)
            # How the root's destructor reaches the owner of the block:
            # through its elements, its members, or an object it owns.
            through = say(language, {"element": "exit.through.elements",
                                     "field": "exit.through.members"}.get(
                steps[0] if steps else None, "exit.through.owned"))
            if steps == ["characters"]:
                return [say(language, "cxx.exit.string", **values), freed]
            if kind == "characters":
                said = [say(language, "cxx.exit.characters",
                            owner=self.words(what, language, up=1),
                            through=through, **values), freed]
                if first_of_array:
                    said.append(say(language, "cxx.exit.array.order",
                                    root=root))
                return said
            buffer = block.get("place") or {}
            named = self.elements_in(block, self.parent_key(what)) \
                if kind == "buffer" else []
            # A vector that is the root itself, or one inside it.
            inner = "" if steps == ["buffer"] else "inner."
            vector = self.words(what, language, up=1)
            if named:
                return [say(language, f"cxx.exit.{inner}elements.destroyed",
                            names=listed(language, named), through=through,
                            vector=vector, **values), freed]
            if kind == "buffer" and buffer.get("elements"):
                return [say(language, f"cxx.exit.{inner}buffer.values",
                            count=len(buffer["elements"]), through=through,
                            vector=vector, **values), freed]
            if kind == "buffer":
                return [say(language, f"cxx.exit.{inner}buffer",
                            through=through, vector=vector, **values), freed]
            if how == "shares":
                return [say(language, "cxx.exit.shared", **values), freed]
            if element:
                said = [say(language, "cxx.exit.element",
                            index=path["steps"][0][1], **values), freed]
                if first_of_several:
                    said.append(say(language, "lib.exit.element.order"))
                return said
            if steps == ["pointee"]:
                return [say(language, "cxx.exit.object", **values), freed]
            if kind == "pointee":
                return [say(language, "cxx.exit.nested",
                            owner=self.words(what, language, up=1),
                            **values), freed]
            return [say(language, "run.exit.other", **values)]
        return caption, source or declared

    def elements_in(self, block, vector):
        """The labels of the records a vector holds by value inside its
        buffer's block, as the last state before the block was freed shows
        them; none where that state does not show each one."""
        end = block["given_back"] if block["given_back"] is not None \
            else len(self.moments)
        for index in sorted((i for i in self.worlds if i < end),
                            reverse=True):
            named = self.worlds[index]["named"]
            if (named.get(vector) or {}).get("storage") != block["address"]:
                continue
            found = []
            while f"{vector}[{len(found)}]" in named:
                element = named[f"{vector}[{len(found)}]"]
                if not block["address"] <= (element.get("address") or -1) < \
                        block["address"] + block["size"] or \
                        not isinstance(element.get("value"), dict):
                    found = []
                    break
                found.append(label(element))
            # Every element the vector holds, or nothing is claimed.
            if found and len(found) == named[vector].get("length"):
                return found
        return []

    def at_closing_brace(self, index, caption):
        """A delete at main's closing brace, told as the local's
        destructor at work there; the first one says the brace is
        reached."""
        first = index == min(self.brace_run)
        local = self.brace_run[index]
        # An array is no class and has no destructor: its elements are
        # destroyed, each by its own.
        array = (self.placed_root(local) or {}).get("shape") == "array"
        key = "cxx.main.closing" + (".first" if first else "") + \
            (".array" if array else "")

        def told(language):
            return [say(language, key, local=local), *caption(language)]
        return told

    def main_returns(self, index):
        self.main_returned = True
        last = self.worlds.get(self.last_main_world(index)) or \
            {"places": []}
        locals_ = [p["what"] for p in last["places"]
                   if p.get("scope") == "main" and p["kind"] == "variable"
                   and not p.get("temporary")
                   and not is_reference(p)]
        # A reference is no object: nothing of it is destroyed.
        references = [p["what"] for p in last["places"]
                      if p.get("scope") == "main" and is_reference(p)]
        statics = {p["what"] for p in last["places"]
                   if p["kind"] == "variable" and p.get("scope") == "static"}
        # Reached through an owner's pointer or a vector's buffer: an
        # element of a built-in array is part of the variable, not owned.
        owned = [label(p) for p in last["places"]
                 if p["kind"] in ("object", "element")
                 and p.get("shape") == "record"
                 and p.get("how", "owns") in ("owns", "shares")
                 and self.root_of(p["what"]) in statics
                 and any(step[0] in paths.INDIRECT
                         for step in (p.get("path") or {}).get("steps", []))]

        orders, owning_files = self.destruction_order(last)
        # Static locals constructed while main ran: they end first.
        statics_inside = {name: place for name, place in
                          self.local_statics.items()
                          if any(p["what"] == name for p in last["places"])}

        def caption(language):
            said = [say(language, "cxx.main.returns.after"
                        if self.brace_run else "cxx.main.returns",
                        locals=listed(language, reversed(locals_))),
                    *[say(language, "cxx.main.returns.reference", name=name)
                      for name in references],
                    say(language, "run.main.returns.frame"),
                    say(language, "cxx.main.returns.exit")]
            for file, order in orders.items():
                said.append(say(language, "cxx.main.returns.order",
                                file=file, order=listed(language, [
                                    say(language, "defined.at", name=name,
                                        line=line) for name, line in order])))
            if owning_files > 1:
                said.append(say(language, "cxx.main.returns.files"))
            for name, place in statics_inside.items():
                said.append(say(language, "cxx.main.returns.local.static",
                                name=name, function=place["local_static"]))
            said.append(say(language, "cxx.main.returns.lifetime"))
            if owned:
                said.append(say(language, "cxx.main.returns.owned" if len(
                    owned) > 1 else "cxx.main.returns.owned.one",
                    objects=listed(language, owned)))
            return said
        self.add(index, "return", self.moments[index].get("source"),
                 caption)

    def destruction_order(self, last):
        """For each source file with more than one namespace-scope
        variable whose destructor does work, those variables in the order
        exit destroys them: the reverse of their definitions, which is the
        order they were constructed in, each as (name, the line that
        defines it); and how many files hold such variables, since the
        order between files is not the language's. A destructor does work
        where the variable owned a block, or where it, or a member or an
        element of it, is of a type that owns or shares (last: the world
        as main returns), though it may own nothing by then; and a record
        or an array, whatever its members hold."""
        files = {}
        for name, where in self.declared.items():
            if name == "main" or not where:
                continue
            file, _, line = where.rpartition(":")
            files.setdefault(file, []).append((int(line), name))
        owners = {self.root_of(b["what"]) for b in self.lifetimes.all
                  if b.get("what")}
        owners |= {self.root_of(p["what"]) for p in last["places"]
                   if p.get("shape") in READERS and READERS[
                       p["shape"]].relation in ("owns", "shares")}
        # A record or an array is destroyed too, whatever its members hold
        # now (a short name kept inside its string).
        owners |= {p["what"] for p in last["places"]
                   if p["kind"] == "variable" and p.get("scope") == "static"
                   and p.get("shape") in ("record", "array")}
        orders = {}
        owning_files = 0
        for file, defined in sorted(files.items()):
            named = [(name, line) for line, name in
                     sorted(defined, reverse=True) if name in owners]
            owning_files += bool(named)
            if len(named) > 1:
                orders[file] = named
        return orders, owning_files

    def path_of(self, what):
        """An owner path's data, by the key the places are known by."""
        return self.paths.get(what) if what else None

    def last_step(self, what):
        path = self.path_of(what)
        return paths.last(path) if path else None

    def parent_key(self, what):
        """The key of the place one step up an owner path."""
        return paths.expression(paths.parent(self.path_of(what)))

    def named(self, what):
        """A place's owner path as a value each language's catalogue puts
        in its own words."""
        path = self.path_of(what)
        return paths.Words(path) if path else (what or UNREAD)

    def words(self, what, language, up=0):
        """A place's owner path in the language's words, up some steps."""
        path = self.path_of(what)
        if path is None:
            return what
        for _ in range(up):
            path = paths.parent(path)
        return paths.words(path, language)

    def block_name(self, block, language):
        """A block as a caption names it, in words: the object an owner
        owned, a vector's buffer, a string's characters, the temporary
        std::string of a line, or, where no stop saw it owned and no string
        made it, the block a line made."""
        maker = self.moments[block["made"]].get("temporaries") or {}
        if block.get("temporary") and maker.get("named_result"):
            return say(language, "block.made.hidden", call=maker["call"],
                       object=maker["object"], name=maker["named_result"])
        line = self.moments[block["made"]].get("source") or UNREAD
        if block.get("owner_unseen") and \
                self.operation(block["made"]).key != "string":
            # No stop saw it owned, and no string made it: whatever it
            # held is not known to be characters.
            return say(language, "block.unseen", line=line)
        if block.get("owner_unseen") and block.get("given_back") is None:
            # A temporary's characters go with it at its full-expression's
            # end: a string's block still held then was no temporary's.
            return say(language, "block.unseen.characters", line=line)
        if block.get("temporary"):
            return say(language, "block.temporary", line=line)
        what = block.get("what")
        kind = self.last_step(what)
        if kind == "buffer":
            return say(language, "block.buffer",
                       vector=self.words(what, language, up=1))
        if kind == "characters":
            return say(language, "block.characters",
                       owner=self.words(what, language, up=1))
        if kind == "pointee":
            return say(language, "block.object",
                       owner=self.words(what, language, up=1))
        return what or UNREAD

    def held_name(self, block):
        """A block still held, in English for the run's problems: as
        block_name names it where no stop saw its owner, else by its owner
        path and what it holds."""
        if block.get("owner_unseen") or block.get("temporary"):
            return self.block_name(block, "en")
        return f"{block['what']}: {label(block['held'])}" \
            if block.get("held") else block["what"]

    def placed_root(self, name):
        """A root variable's place, as the last state that shows it has
        it."""
        for index in sorted(self.worlds, reverse=True):
            found = self.worlds[index]["named"].get(name)
            if found is not None and found.get("kind") == "variable":
                return found
        return None

    def root_of(self, what):
        """The variable an owner path starts at, from the path's data."""
        return self.roots.get(what) or root_of(what)

    def last_main_world(self, index):
        for earlier in range(index - 1, -1, -1):
            if self.moments[earlier]["at"] not in ("new", "delete") and \
                    earlier in self.worlds:
                return earlier
        return None

    def end(self, index):
        status = next((m["status"] for m in self.moments
                       if m["at"] == "exit"), None)
        held = self.lifetimes.live_at(index)
        count = len(self.lifetimes.all)
        for block in held:
            if block.get("let_go"):
                # Nothing has owned it since an owner let go of it.
                self.problems.append(
                    f"a block of {block['size']} bytes at "
                    f"{block['address']:#x} ("
                    + (f"{label(block['held'])}, " if block.get("held")
                       else "")
                    + f"owned by nothing since step "
                    f"{block['let_go']['step']}; "
                    f"{self.root_of(block['let_go']['owner'])} owned it "
                    "before) is still allocated when the process ends")
                continue
            self.problems.append(
                f"a block of {block['size']} bytes at {block['address']:#x} "
                f"({self.held_name(block)}) is still held when the process "
                "ends")

        def named(language, b):
            if b.get("let_go"):
                path = self.path_of(b["let_go"]["owner"])
                return say(language, "run.end.let_go",
                           name=label(b["held"]) if b.get("held") else UNREAD,
                           step=b["let_go"]["step"],
                           owner=paths.words(paths.parent(path) if paths.last(
                               path) == "pointee" else path, language))
            if b.get("owner_unseen") or b.get("temporary"):
                return self.block_name(b, language)
            return f"{b['what']} ({label(b['held'])})" if b.get("held") \
                else b["what"]

        def caption(language):
            if held:
                return [captions.count(language, "run.end.held", len(held),
                                       status=status,
                                       blocks=sizes(language, held),
                                       names=listed(language, [
                                           named(language, b)
                                           for b in held]))]
            return [say(language, "run.end", status=status, count=count)]
        main_return = next((m.get("source") for m in self.moments
                            if m["at"] == "main returned"), None)
        self.add(index, "exit", main_return, caption, ended_all=True)

    def crash(self, index):
        """The program's crash: the signal, our innermost line on the stack,
        the function it stopped in, and what the program wrote to its
        standard error. The steps before it stand as they were."""
        moment = self.moments[index]
        signal = moment.get("signal") or UNREAD
        function = next((c for c in reversed(moment.get("calls") or [])
                         if c and not c.startswith("??")), None) or \
            moment.get("function_of_ours") or "main"
        function = narrators.short_name(function)
        told = narrators.crash(signal, function,
                               (self.facts.get("stderr") or "").strip(),
                               narrators.SIGNALS_TOLD)
        if moment.get("thrown_at"):
            # The signal came from std::terminate, for an exception that
            # nothing caught: where it was thrown is the learner's line.
            told.insert(1, ("run.crash.thrown",
                            {"line": moment["thrown_at"]}))

        def caption(language):
            return [sentence(language, key, values) for key, values in told]
        self.add(index, "crash", moment.get("source"), caption,
                 signal=signal)

    def dangling_news(self, change, now, blocks, given):
        """What the step says of a pointer, reference or view that lost its
        target: when it starts to dangle, when something else takes the
        address it still holds, and when C++ lets it refer to a new object
        that replaced the old one."""
        news = []
        told = self.previous.setdefault("dangles", {})
        dangling = {what: (address, block)
                    for what, address, block in change["dangling"]}
        now = changes.lookers(now)
        for what in list(told):
            if what in dangling and dangling[what][0] == told[what][0]:
                continue
            place = now.get(what)
            address = told.pop(what)[0]
            if place is not None and changes.target(place) == address:
                # Still the same value, and no longer dangling: a new object
                # of its type replaced the old one in the same storage.
                news.append(("run.dangling.replaced",
                             {"name": self.named(what),
                              "address": f"{address:#x}",
                              "object": self.named(occupant(now, address))}))
        for what, (address, block) in dangling.items():
            shape = now[what].get("shape")
            if what not in told:
                # An object that ended in storage still allocated (an
                # element a vector removed) leaves the pointer's value
                # valid: only using it to reach the object is undefined.
                holding = changes.block_holding(address, blocks)
                kept = block is None and holding is not None
                # The block it points into then, kept: only another block
                # there later is the allocator reusing the address.
                told[what] = (address, False,
                              (holding, blocks.get(holding)) if kept else None)
                news.append(("cxx.dangling.bound" if shape == "reference"
                             else "cxx.dangling.view" if shape ==
                             "string_view" else "cxx.dangling.kept" if kept
                             else "cxx.dangling",
                             {"name": self.named(what)}))
                if block is None:
                    # Its object ended where no block was freed: a local of
                    # a function that returned, a temporary, a removed
                    # element.
                    ended = changes.ended_object(address, change["lost"])
                    news.append(("run.dangling.ended",
                                 {"name": self.named(what),
                                  "address": f"{address:#x}",
                                  "object": self.named(ended)}))
                else:
                    # The last block freed at that address is the one it
                    # lost.
                    size = next((b["size"] for b in reversed(given)
                                 if b["address"] == block), 0)
                    news.append(("run.dangling",
                                 {"name": self.named(what),
                                  "address": f"{address:#x}",
                                  "block": f"{block:#x}", "n": size}))
                continue
            if told[what][1]:
                continue
            # Told once: another object now lives where the ended one was,
            # or the allocator has handed the freed address out again; the
            # value stays invalid all the same.
            taker = occupant(now, address)
            holding = changes.block_holding(address, blocks)
            if taker is not None:
                news.append(("run.dangling.reused.object",
                             {"name": self.named(what),
                              "address": f"{address:#x}",
                              "object": self.named(taker)}))
            elif holding is not None and \
                    (holding, blocks.get(holding)) != told[what][2]:
                news.append(("run.dangling.reused",
                             {"name": self.named(what),
                              "address": f"{address:#x}"}))
            else:
                continue
            told[what] = (address, True)
        return news

    def handed_news(self, change, now, before):
        """An object that one owner of ours held and another holds now (a
        move of a unique_ptr between two places of ours): the object stays
        put, only the owning pointer changed hands. A temporary handing its
        object on is told by the operation that made it."""
        news = []
        # Owner to owner, owner to a plain pointer (release), a plain
        # pointer's object to an owner (reset, a unique_ptr made from it).
        keys = {("owns", "owns"): "run.owner.handed",
                ("owns", "holds"): "run.owner.released",
                ("holds", "owns"): "run.owner.adopted"}
        for old, new in change["handed"]:
            was, place = before.get(old) or {}, now.get(new) or {}
            key = keys.get((was.get("how"), place.get("how")))
            if key is None or \
                    changes.temporary(was) or changes.temporary(place) or \
                    not was.get("path") or not place.get("path"):
                continue
            text = label(place)
            news.append((key, {
                "object": text if text != new else self.named(new),
                "to": paths.Words(paths.parent(place["path"])),
                "from": paths.Words(paths.parent(was["path"])),
                "address": f"{place['address']:#x}"}))
        return news

    @staticmethod
    def untold_changes(change, now, before, told):
        """A variable of ours, or an object on the heap that one leads to,
        whose value changed at a step that tells an operation on another
        object (told) or a call: told as seen, and that no allocation marks
        what changed it."""
        news = []
        for what in change["changed"]:
            place, was = now[what], before.get(what) or {}
            if place.get("kind") not in ("variable", "object") or \
                    place.get("temporary") or \
                    place.get("value") is None or \
                    place.get("value") == was.get("value") or \
                    (place["kind"] == "object" and was.get("value") is None) \
                    or (told is not None and
                        paths.starts_with(place["path"], told)):
                continue
            news.append(("run.changed.untold", {
                "name": narrators.Place(place["path"]) if place.get("path")
                else what, "value": text_form(place["value"])}))
        return news

    def may_own(self, place):
        """Whether a place's type can own a heap block: a smart pointer, a
        vector, a string, or a class of ours that may hold one."""
        spelled = place.get("type") or ""
        return spelled in self.records or any(
            owner in spelled for owner in ("unique_ptr", "shared_ptr",
                                           "vector", "string", "basic_string"))

    def let_go_news(self, found, live, number, index):
        """A block that an owner owned at the last step, and that nothing
        owns now while it stays allocated: told as seen, with what it held,
        and that no allocation marks the operation that let go of it."""
        owners = (found or {"owners": {}})["owners"]
        before = self.previous.get("owners", {})
        self.previous["owners"] = {(b["address"], b["made"]): owners[
            b["address"]] for b in live if b["address"] in owners}
        news = []
        if any(self.may_own(p) and p.get("location") in changes.HIDDEN
               for p in (found or {"places": []})["places"]
               if p.get("kind") == "variable"):
            # A variable the debugger cannot read here may own it.
            return news
        for block in live:
            owner = before.get((block["address"], block["made"]))
            if owner is None or block["address"] in owners or \
                    self.path_of(owner) is None or \
                    not self.let_go(block, index):
                continue
            held = block.get("held")
            path = self.path_of(owner)
            reached = paths.last(path)
            if reached in paths.INDIRECT:
                owner_path = paths.parent(path)
                name = narrators.Phrase(f"owned.{reached}") if \
                    reached != "pointee" or not held else label(held)
            else:
                owner_path, name = path, label(held) if held else UNREAD
            # Freed later in the run: something out of the debugger's sight
            # held it meanwhile, so it never leaked.
            freed_later = block["given_back"] is not None
            if not freed_later:
                block["let_go"] = {"step": number, "owner": owner}
            news.append(("run.owner.let_go.freed_later" if freed_later
                         else "run.owner.let_go", {
                             "name": name,
                             "owner": narrators.Place(owner_path),
                             "bytes": narrators.Phrase("bytes",
                                                       n=block["size"]),
                             "address": f"{block['address']:#x}"}))
        return news

    def visibility_news(self, now, before):
        """What the step says of a local of main's whose place the debugger
        finds or loses at it: a register, or no location recorded."""
        news = []
        for what, place in now.items():
            was = before.get(what)
            if place.get("scope") != "main" or was is None or \
                    place["kind"] != "variable":
                continue
            if (was.get("location"), was.get("register")) == \
                    (place.get("location"), place.get("register")):
                continue
            if place.get("location") == "register":
                news.append(("run.news.register", {
                    "name": what, "register": place.get("register")}))
            elif place.get("location") == "optimized out":
                news.append(("run.news.no.location", {"name": what}))
        return news

    def in_scope(self, place):
        """A local of main's is there from its declaration on: a step on
        its line is before it, unless the line's call has returned."""
        if place.get("scope") != "main" or place.get("temporary"):
            return True
        line = line_in(place.get("declared"), self.declared.get("main"))
        if line is None:
            return True
        return line < self.main_line or (line == self.main_line and getattr(
            self, "returning", False))

    # Temporaries in the call stack.

    def temporary_blocks(self):
        """A block that only temporaries ever owned (the characters of a
        string a function returned, on their way into a statement's text)
        is still a temporary block, named as one."""
        for block in self.lifetimes.all:
            if block.get("temporary") or not block["names"]:
                continue
            # A temporary bound to a reference ends with the reference, not
            # with its statement.
            if all(self.of_temporary(what) and not (self.path_of(what) or {})
                   .get("root", {}).get("bound")
                   for i, what in block["names"].items()):
                source = self.moments[block["made"]].get("source")
                block["what"] = f"temporary of {source}" if source \
                    else "temporary"
                block["temporary"] = True

    def stored_without_growth(self, index, taken, later):
        """(index, vector, call, name) where an owning element took the
        maker's new object by the next stop and no growth follows to tell
        it: the element was move-constructed from the maker's result (a
        std::unique_ptr cannot be copied). None otherwise."""
        path = self.path_of(taken) if taken else None
        if path is None or paths.last(path) != "pointee" or \
                paths.is_temporary(path):
            return None
        owner = paths.parent(path)
        if paths.last(owner) != "element" or \
                paths.last(paths.parent(owner)) is not None and \
                paths.last(paths.parent(owner)) != "field":
            return None
        following = index + 1
        if following < len(self.moments) and \
                self.moments[following]["at"] == "new" and \
                self.operation(following).key == "realloc":
            return None
        calls = set(re.findall(r"\.(push_back|emplace_back|insert|emplace)\(",
                               self.line_text(self.moments[index].get(
                                   "source"))))
        if len(calls) != 1:
            return None
        return (owner["steps"][-1][1], paths.parent(owner), calls.pop(),
                label(later["named"].get(taken)))

    def with_maker_temporaries(self, moment, told, assigned=None,
                               stored=None):
        """A maker's caption (make_unique) with what C++ says of the call:
        the argument materialised for its Args&& parameter, the owner it
        returns, and that both end with the full-expression."""
        made = moment.get("temporaries")
        if not made:
            return told

        def caption(language):
            values = dict(call=made["call"], function=made["function"],
                          object=made["object"], result=made["result"])
            said = []
            arguments = made.get("arguments") or []
            if arguments == [made["object"]] and made.get("parameter"):
                said.append(say(language, "cxx.made.argument.copy"
                                if made.get("construction") == "copy"
                                else "cxx.made.argument",
                                type=made["object"],
                                parameter=made["parameter"], **values))
            elif arguments:
                said.append(say(language, "cxx.made.arguments",
                                types=listed(language, arguments), **values))
            elif made.get("lvalue") and made.get("construction") == "copy":
                said.append(say(language, "cxx.made.argument.lvalue",
                                parameter=made["parameter"], **values))
            # In the order it happens: the argument, the new object and the
            # block operator new handed out for it, the owner make_unique
            # returns; then where this run put them.
            first, *rest = told(language)
            block = moment.get("block") or {}
            if rest and block and rest[0] == say(
                    language, "run.made.block",
                    bytes=say(language, "bytes", n=block.get("size")),
                    address=f"{block.get('address', 0):#x}"):
                first, rest = [first, rest[0]], rest[1:]
            else:
                first = [first]
            if made.get("named_result"):
                # The result initialises a variable of ours: no temporary.
                return said + first + (
                    [say(language, "cxx.temporaries.end")] if said else []) \
                    + rest
            # A variable of ours took the object by the step's moment: the
            # move assignment left the temporary empty.
            moved = [say(language, "cxx.made.moved.assigned",
                         owner=assigned, **values)] if assigned else []
            if stored and made.get("result"):
                # An element took it: push_back's rvalue reference bound the
                # result, and the element was move-constructed from it.
                position, vector, call, name = stored
                moved = [say(language, "cxx.made.moved.stored",
                             index=position, element=made["result"],
                             vector=paths.words(vector, language),
                             call=call, name=name),
                         say(language, "cxx.made.moved.element",
                             result=made["result"], call=call)]
            return said + [*first, say(language, "cxx.made.result",
                                       **values),
                           *moved, say(language, "cxx.temporaries.end")] + rest
        return caption

    def with_result(self, index, told):
        """A return's caption, where the function returned a class in
        memory: the result is a temporary in its caller's frame."""
        here = self.worlds.get(index) or {"places": []}
        function = self.moments[index].get("function")
        # The newest result of the function: a second call in the same
        # full-expression has its own beside the first's.
        result = next((p for p in reversed(here["places"])
                       if p.get("temporary") and p.get("path")
                       and paths.is_result_of(p["path"], function)
                       and not p["path"]["steps"]
                       and p.get("address") is not None), None)
        if result is None:
            return told
        characters = here["named"].get(f"{result['what']}'s characters")
        live = {b["address"]: b["size"] for b in here["blocks"]}
        holding = changes.block_holding(characters["address"], live) \
            if characters else None
        block = next((b for b in here["blocks"]
                      if b["address"] == holding), None)

        def caption(language):
            values = dict(function=function, frame=result["scope"])
            # The plain "returns to main" is said better by what it returns.
            said = [
                say(language, "cxx.return.result", type=result["type"],
                    **values),
                *self.elision(language, function, result["type"], values),
                say(language, "run.return.result.where", register="rax",
                    address=f"{result['address']:#x}", **values)]
            if block is not None:
                said.append(say(language, "run.return.result.characters",
                                bytes=say(language, "bytes",
                                          n=block["size"])))
            if bound:
                return said + [say(language, "cxx.return.result.bound",
                                   reference=bound)]
            return said + [say(language, "cxx.return.result.ends",
                               line=result.get("declared") or UNREAD)]
        bound = self.bound_to(index, result)
        return caption

    def bound_to(self, index, result):
        """The reference of ours that the result initialises, as the next
        moments show it: bound to a reference, a temporary lives as long
        as the reference does."""
        for later in range(index + 1, len(self.moments)):
            found = self.worlds.get(later)
            if found is None:
                continue
            there = [p for p in found["places"] if p.get("address") ==
                     result["address"] and self.of_temporary(p["what"])]
            if there:
                return (self.path_of(there[0]["what"]) or {}).get(
                    "root", {}).get("bound")
        return None

    def elision(self, language, function, type_, values):
        """How the result object is initialised, from what the function's
        return statements return: a prvalue initialises it directly (the
        language guarantees it), a named local may be put in its place
        (allowed, not guaranteed). Anything else is not told."""
        found = (self.facts.get("return_statements") or {}).get(function)
        if not found or not found["expressions"]:
            return []
        expressions = set(found["expressions"])
        only = next(iter(expressions)) if len(expressions) == 1 else None
        parameter = (found.get("parameters") or {}).get(only) or ""
        if parameter.endswith("&") and not parameter.endswith("&&"):
            # An lvalue that names no local: never elided, never moved.
            return [say(language, "cxx.return.result.copied",
                        name=only, **values)]
        if len(expressions) == 1 and next(iter(expressions)) in \
                found["locals"]:
            return [say(language, "cxx.return.result.named",
                        name=next(iter(expressions)), **values)]
        if all(is_prvalue(e, type_) for e in expressions):
            return [say(language, "cxx.return.result.elided", **values)]
        return []

    def of_temporary(self, what):
        """Whether an owner path starts at a temporary of a frame, read
        from the path itself."""
        path = self.path_of(what)
        return path is not None and paths.is_temporary(path)

    # How values are said.

    def describe(self, place, language):
        if place.get("location") == "optimized out":
            return say(language, "value.optimized.out")
        shape = place.get("shape")
        if shape in ("unique_ptr", "shared_ptr", "pointer"):
            return (say(language, "value.empty") if not place.get("holds")
                    else f"{place['holds']:#x}")
        if shape == "reference" and place.get("refers"):
            return f"{place['refers']:#x}"
        if shape == "vector":
            text = say(language, "value.vector", size=place.get("length", 0),
                       capacity=place.get("capacity", 0))
            if not place.get("storage"):
                text += say(language, "value.no.buffer")
            return text
        if shape == "record":
            return text_form(place.get("value"))
        if shape == "array":
            return say(language, "value.array", n=place.get("length") or len(
                place.get("elements") or []) or UNREAD)
        value = place.get("value")
        return UNREAD if value is None else text_form(value)

    # What each step holds.

    def add(self, index, event, source, caption, group=(), state_of=None,
            after=False, ended_all=False, statement_ended=False, **extra):
        """A step valued at the moment with this index (or, for a block
        given back, as its operator delete returned). before_call names a
        function whose call is at this moment but comes after what the step
        tells: its frame and parameters are not there yet."""
        before_call = extra.pop("before_call", None)
        told_object = extra.pop("told_object", None)
        if event == "delete" and group and group[0] in self.brace_run:
            caption = self.at_closing_brace(group[0], caption)
        if after:
            moment = self.moments[state_of]
            state = moment.get("after")
            live = [b for b in self.lifetimes.live_at(state_of)
                    if b["given_back"] != state_of]
            found = self.world_at(state_of + 1, state,
                                  self.dangling_at.get(state_of, {})) \
                if state else None
        else:
            found = self.worlds.get(index)
            state = self.moments[index].get("state") if index < len(
                self.moments) else None
            live = self.lifetimes.live_at(index)
        if state is None:
            raise ValueError("the run ended before its state could be read")
        frame = state.get("frame") or NO_FRAME
        number = len(self.steps) + 1
        places = [] if ended_all or found is None else \
            [dict(p) for p in found["places"]]
        blocks = {b["address"]: b["size"] for b in live}
        if self.main_returned:
            places = [p for p in places if p.get("scope") not in ("main",)]
        # A local of a called function that the debugger sees nowhere at
        # this moment says nothing: it is left out of the picture (main's own
        # are kept, their lifetime being the lesson, and so are parameters,
        # which live from the call until their function returns).
        # A local of main's before its declaration is not there, and
        # neither is anything reached from it (its slot holds old bytes).
        unborn = {p["what"] for p in places if p.get("kind") == "variable"
                  and not self.in_scope(p)}
        places = [p for p in places if self.root_of(p["what"]) not in self.ended
                  and self.root_of(p["what"]) not in unborn
                  and (before_call is None or p.get("scope") != before_call)
                  and self.in_scope(p) and not (
                      p.get("scope") not in (None, "static", "main")
                      and p.get("location") == "optimized out"
                      and not p.get("argument"))]
        # A temporary of another full-expression of the same function is
        # not there at the moment this step tells (it has ended, or is not
        # made yet): the state this step is valued at may be a later one.
        running = [f["function"] for f in state.get("frames") or []
                   if f["function"] != before_call]
        places = [p for p in places if changes.within_full_expression(
            p, source or "", running)]
        # The step that ends the statement ends its temporaries.
        over = {p["what"] for p in places if statement_ended and
                changes.temporary(p) and not p.get("bound_to") and
                p.get("declared") == source}
        places = [p for p in places if p["what"] not in over and not any(
            paths.starts_with(p.get("path") or {"root": None, "steps": []},
                              self.path_of(what) or {"root": {}, "steps": []})
            for what in over)]
        holding = changes.Holding(blocks)
        for entry in places:
            if entry.get("address") is not None:
                entry.update(placed(entry["address"],
                                    self.facts["sections"], blocks, frame,
                                    state["os"].get(
                                        f"{entry['address']:#x}"),
                                    frames=state.get("frames"),
                                    holding=holding))
                if "problem" in entry:
                    self.problems.append(
                        f"step {number}, {entry['what']} at "
                        f"{entry['address']:#x}: {entry['problem']}")
        now = {p["what"]: {k: v for k, v in p.items() if k != "os"}
               for p in places}
        changed = list(dict.fromkeys(
            what for what in [*now, *self.previous.get("places", {})]
            if now.get(what) != self.previous.get("places", {}).get(what)))
        if not self.steps:
            # What exists when main begins was there before it: not new.
            changed = []
        # What this step changed, decided once (changes.py); the picture,
        # the page and the table read it.
        given = [b for b in self.lifetimes.all if b["given_back"] is not None
                 and b["given_back"] <= (state_of if after else index)]
        change = changes.between(
            self.previous.get("places", {}) if self.steps else now, now,
            [{"address": self.moments[i]["block"]["address"],
              "size": self.moments[i]["block"]["size"]}
             for i in group if self.moments[i]["at"] == "delete"
             and self.moments[i].get("block")],
            blocks, {b["address"]: b["size"] for b in given},
            self.previous.get("lost"), self.previous.get("dangled"),
            self.previous.get("slots"), self.previous.get("unseen"))
        self.previous["unseen"] = change["unseen"]
        self.previous["lost"] = change["lost"]
        self.previous["slots"] = change["slots"]
        self.previous["dangled"] = change["dangling"]
        dangling_news = self.dangling_news(change, now, blocks, given)
        dangling_news += self.let_go_news(found, live, number,
                                          state_of if after else index)
        dangling_news += self.handed_news(
            change, now, {**self.last_seen, **self.previous.get("places",
                                                                 {})})
        self.last_seen.update(self.previous.get("places", {}))
        # Before a call, what main's own statements changed since the last
        # stop, with no stop of their own, is seen here.
        if told_object is not None or event == "call":
            dangling_news += self.untold_changes(
                change, now, self.previous.get("places", {}), told_object)
        # A static local is constructed the first time control passes its
        # declaration.
        dangling_news += [
            ("cxx.local.static", {"name": what,
                                  "function": now[what]["local_static"],
                                  "declared": now[what].get("declared")
                                  or now[what]["local_static"]})
            for what in change["made"] if now[what].get("local_static")
            and now[what].get("kind") == "variable"]
        # A local whose destructor has run at main's closing brace has
        # ended: losing sight of it then is no news.
        destroyed = {local for i, local in self.brace_run.items()
                     if group and i <= max(group)}
        news = [item for item in self.visibility_news(
            now, self.previous.get("places", {}))
            if not (event == "line" and item[1]["name"] in
                    self.moments[min(index, len(self.moments) - 1)].get(
                        "names", []))
            and item[1]["name"] not in destroyed]
        self.previous["places"] = now
        for i in group:
            if self.moments[i]["at"] == "delete" and \
                    self.moments[i].get("block"):
                self.moments[i]["block"]["released_step"] = number
        released = [{"address": self.moments[i]["block"]["address"],
                     "size": self.moments[i]["block"]["size"],
                     "what": self.moments[i]["block"]["what"]}
                    for i in group if self.moments[i]["at"] == "delete"
                    and self.moments[i].get("block")]
        arrows = [] if ended_all or found is None else [
            a for a in found["arrows"] if a.get("from") not in over]
        # A step in the runtime's own code (a destructor run by exit) is at
        # the last line of ours that ran.
        source = source or (self.steps[-1]["source"] if self.steps
                            else self.declared.get("main"))
        said = {language: caption(language) + [
            sentence(language, key, values) for key, values in
            news + dangling_news] for language in LANGUAGES}
        for what, _, _ in change["dangling"]:
            if what in now:
                next(p for p in places if p["what"] == what)["dangling"] = \
                    True
        # A dangling pointer leads to nothing, whatever lives at its
        # address now.
        gone_to = {what for what, _, _ in change["dangling"]}
        arrows = [a for a in arrows if a.get("from") not in gone_to]
        # A place as the step before showed it is that step's object: every
        # step is kept until the story is folded.
        shown = self.previous.get("shown", {})
        places = [p if q is None or q != p else q for p, q in (
            (p, shown.get(p["what"])) for p in places)]
        self.previous["shown"] = {p["what"]: p for p in places}
        self.steps.append({
            "event": event, "source": source,
            "caption": {language: joined(language, said[language])
                        for language in LANGUAGES},
            "sentences": layered(said),
            "changed": changed, "changes": change,
            "released": released, "places": places,
            "arrows": arrows, "frame": state.get("frame") or NO_FRAME,
            # The functions of ours running at this moment, newest first:
            # a frame is drawn only while its function runs.
            "running": [f["function"] for f in state.get("frames") or []
                        if f["function"] != before_call],
            **extra,
            # Each block named by what owns it at this moment.
            "blocks": self.blocks_as_before([
                {"address": b["address"], "size": b["size"],
                 "what": (found or {}).get("owners", {}).get(
                     b["address"]) or b["what"],
                 "owned": found is not None and
                 b["address"] in found["owners"]} for b in live])})

    def blocks_as_before(self, blocks):
        """A step's blocks, each one that is as the step before had it the
        same object as there: every step is kept until the story is
        folded, and most blocks stay as they were."""
        before = self.previous.get("blocks", {})
        blocks = [b if q is None or q != b else q for b, q in (
            (b, before.get(b["address"])) for b in blocks)]
        self.previous["blocks"] = {b["address"]: b for b in blocks}
        return blocks


def sentence(language, key, values):
    """A narrator's key and values as a sentence of the language: a value
    that is a phrase is said by the catalogue first."""
    return say(language, key, **{
        name: sentence(language, value.key, value.values)
        if isinstance(value, narrators.Phrase) else
        paths.words(value.path, language)
        if isinstance(value, (paths.Words, narrators.Place)) else value
        for name, value in values.items()})


def top_level(text):
    """(position, character) of each character of C++ source text that is
    outside quotes and brackets."""
    depth, quoted = 0, None
    for position, character in enumerate(text):
        if quoted:
            if character == quoted and text[position - 1] != "\\":
                quoted = None
        elif character in "\"'":
            quoted = character
        elif character in "([{":
            depth += 1
        elif character in ")]}":
            depth -= 1
        elif depth == 0:
            yield position, character


def aggregate_pairs(aggregate, name):
    """(member, initialiser) for each member of an aggregate, from the
    braced initialiser of the line that declares the variable: in order,
    or by designator; None where the line does not give every member
    one."""
    found = re.search(rf"(?<![\w.]){re.escape(name)}\s*(?:=\s*)?\{{(.*)\}}"
                      r"\s*;", aggregate.get("line") or "")
    if not found:
        return None
    inner = found.group(1)
    cuts = [-1] + [p for p, c in top_level(inner) if c == ","] + [len(inner)]
    items = [inner[a + 1:b].strip() for a, b in zip(cuts, cuts[1:])]
    members = aggregate["members"]
    designated = [re.match(r"\.(\w+)\s*=\s*(.+)$", item) for item in items]
    if all(designated):
        given = {d.group(1): d.group(2) for d in designated}
        pairs = [(m, given[m]) for m in members if m in given]
        return pairs if len(pairs) == len(members) else None
    if len(items) != len(members) or not all(items):
        return None
    return list(zip(members, items))


def is_prvalue(expression, type_):
    """Whether a returned expression is surely a prvalue of the returned
    class, as its text shows: T{...} or T(...) of that class, or, for a
    std::string, a concatenation (every operator+ of std::string returns
    one by value). Anything else is not known to be one."""
    name = re.escape(type_.split("<")[0].split("::")[-1])
    if re.fullmatch(rf"(?:[\w:]*::)?{name}\s*[({{].*[)}}]", expression,
                    re.DOTALL):
        return True
    if not re.search(r"\bstring$|basic_string<char", type_):
        return False
    for position, character in top_level(expression):
        if character == "+" and \
                expression[position - 1:position] != "+" and \
                expression[position + 1:position + 2] not in ("+", "="):
            return True
    return False


def is_reference(place):
    """A reference, by its type: where the debugger has no location for
    it, its type still says what it is."""
    return place.get("shape") == "reference" or \
        (place.get("type") or "").endswith("&")


def layered(said):
    """The caption's sentences side by side in every language, each with
    the layer it tells: the language, the library, or this build."""
    rows = list(zip(*(said[language] for language in LANGUAGES)))
    if any(len(said[language]) != len(rows) for language in LANGUAGES) or \
            any(len({s.layer for s in row}) != 1 or row[0].layer is None
                for row in rows):
        raise ValueError("a caption's sentences differ between languages "
                         "or carry no layer: "
                         + " | ".join(said[LANGUAGES[0]]))
    return [{"layer": row[0].layer,
             **{language: text for language, text in zip(LANGUAGES, row)}}
            for row in rows]


def asks_out_of_line(declaration, function):
    """Whether a declaration may ask the compiler to keep the function out
    of line: an attribute that says noinline, noipa or optnone, or a macro
    (an all-capitals name) before the function's name that may expand to
    one."""
    before = declaration.split(function + "(")[0]
    return bool(re.search(r"(\[\[|__attribute__|__declspec)[^;]*"
                          r"(noinline|noipa|optnone)", declaration) or
                re.search(r"(?<![\w:])[A-Z][A-Z0-9_]{2,}(?![\w:])", before))


def lvalue_concatenation(calls):
    """Whether the outermost operator+ of the chain takes no string rvalue
    (name + "..."): it copies its operand into a new string, where one
    that is given a temporary adds to that temporary's block."""
    plus = next((call for call in calls or []
                 if narrators.short_name(call) == "operator+"), None)
    # A compiler's clone keeps its function's parameters.
    given = narrators.parameters(re.sub(
        r"(\s*(\(\.[\w.]+\)|\[clone [^\]]*\]))+$", "", plus or ""))
    return bool(given) and "&&" not in given


def made_type(calls):
    """The type a maker of the chain makes (make_shared<Person2, ...>:
    Person2), or None."""
    for call in calls or []:
        found = re.search(r"\b(?:make_unique|make_shared|allocate_shared)"
                          r"<([^<>,]+)", call)
        if found:
            return found.group(1).strip()
    return None


def parameter_count(declaration):
    """How many parameters a declaration's text lists."""
    found = re.search(r"\((.*)\)", declaration)
    inside = found.group(1).strip() if found else ""
    if not inside or inside == "void":
        return 0
    depth, count = 0, 1
    for character in inside:
        depth += character in "<([" and 1 or character in ">)]" and -1 or 0
        count += character == "," and depth == 0
    return count


def joined(language, sentences):
    """Sentences as one text: Chinese puts no space after its full stops
    and closing brackets."""
    text = " ".join(sentences)
    if language == "zh":
        text = re.sub(r"(?<=[。）；：])\s+", "", text)
    return text



def occupant(now, address):
    """The place whose storage holds address: one that starts there before
    one that only contains it, the whole object before its first field."""
    holding = [(p.get("address") != address, -(p.get("size") or 1), what)
               for what, p in now.items() if p.get("address") is not None
               and p["address"] <= address < p["address"] +
               max(p.get("size") or 1, 1)]
    return min(holding)[2] if holding else None


def raw_pointers(places):
    """(path, address held) of every raw pointer among the places: pointer
    variables and fields, and the elements of vectors of raw pointers."""
    return [(what, p.get("holds")) for what, p in changes.lookers(
        {p["what"]: p for p in places}).items()
        if p.get("shape") == "pointer"]


def line_in(source, main):
    """The line number of source, where it is in main's own file."""
    if not source or not main:
        return None
    file, _, line = source.rpartition(":")
    if file != main.rpartition(":")[0] or not line.isdigit():
        return None
    return int(line)


def root_of(path):
    """The variable at the start of an owner path."""
    path = path.lstrip("*")
    for stop in ("->", ".", "[", " ", "'"):
        path = path.split(stop)[0]
    return path


def steps(facts):
    """The story's steps and its problems."""
    return Story(facts).tell()
