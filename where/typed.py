"""Reads the program's objects by their C++ types, inside gdb, for
where/collect.py. The types say what an object is made of and what it owns;
nothing here knows the program's names.

The types followed, each by its reader in where/readers.py, with
libstdc++'s layout (the same on Linux and on the Windows program, both built
on libstdc++):
- a record (a struct or class of ours): its fields, each read by its type;
- a scalar (an integer, a bool, a floating-point number, an enum);
- T* (looks at an object, or holds a block only it reaches: N objects where
  new T[n] made them, told by the count before the first) and T& (the
  referent's address);
- std::unique_ptr<T> with the default deleter: one pointer; unique_ptr<T[]>
  the same, to N objects in one block;
- std::shared_ptr<T>: the object's pointer and the control block's, whose
  counts follow its vtable pointer;
- std::vector<T>: the start, the end of the elements and the end of the
  storage; the elements live in the buffer, read by T's type;
- std::string: the characters' pointer, the length, and either the
  characters inside the string (up to 15) or the capacity of the heap block
  that holds them; std::string_view: the length and the characters'
  pointer;
- a pointer to a function, and a built-in array of any of these.
Anything else is refused, with the type and where it is declared.

An object is read only where it lies in memory that is the program's at
that moment: the executable's static data, the stack, or a block that
operator new handed out and operator delete has not taken back. A block
being given back is not read, and neither is a block after it.
"""

import bisect
import itertools
import operator
import re

import gdb

import readers

POINTER_SIZE = 8
# libstdc++'s sizes of the types read by layout; another size means another
# layout, which is refused rather than guessed at.
LAYOUT_SIZES = {"unique_ptr": 8, "unique_ptr[]": 8, "shared_ptr": 16,
                "vector": 24, "string": 32, "string_view": 16}
# Itanium's array cookie: new T[n], for a T with a non-trivial destructor,
# keeps n in the 8 bytes before the first element, at the block's start.
COOKIE = 8
# Short strings keep their characters inside the object, in 16 bytes after
# the pointer and the length (libstdc++'s small string): 15 chars, or 7
# wchar_t on Windows, and the terminating null.
LOCAL_BYTES = 16
CHARACTER_NAMES = {"char": "std::string", "wchar_t": "std::wstring"}
ENCODINGS = {1: "utf-8", 2: "utf-16-le", 4: "utf-32-le"}
# A vector or an array new of more elements than this is refused, saying
# so: each element is a node of every state that holds it.
MOST_ELEMENTS = 1 << 20
MOST_TEXT = 1 << 16
OWNERS = ("unique_ptr", "unique_ptr[]", "shared_ptr")
TEMPLATES = ("unique_ptr", "unique_ptr[]", "shared_ptr", "vector")


class NotFollowed(Exception):
    """A type the report does not follow, with where it is declared."""


# Each stop reads every element of every vector again: what a type is and
# how it is spelled is decided once per type, not once per element.
_KINDS = {}
_SPELLINGS = {}
# The last node read of each object, by its type and address, with what
# its reading asked of the memory and the pointers it followed.
_KEPT = {}


# A vector's elements are read in runs of this many: a run whose elements'
# bytes and everything they reached are the same as at the last stop is
# taken whole, so a stop reads again only the runs that changed (a push
# changes the last one).
RUN = 16
# The last reading of each run, by element type and first address: the
# bytes, the nodes, their readings as kept in _KEPT, what they asked and
# followed, and the summary of all they reached.
_RUNS = {}


# The last time each heap object was followed, by its follow key: its
# block, the block's size, its reading as kept in _KEPT and the summary of
# all it reached, to take it again without reading it anew.
_FOLLOWED = {}


# What is asked of a type object at every stop (its key, spelling, size),
# by the object: the objects of the nodes kept are the ones asked again.
_ASKED = {}


def _asked(gdb_type):
    found = _ASKED.get(id(gdb_type))
    if found is None or found[0] is not gdb_type:
        t = gdb_type.strip_typedefs()
        found = _ASKED[id(gdb_type)] = (
            gdb_type, (gdb_type.code, str(gdb_type)), spelled(gdb_type),
            t.sizeof, t.code in (gdb.TYPE_CODE_VOID, gdb.TYPE_CODE_FUNC))
    return found


def _type_key(gdb_type):
    return _asked(gdb_type)[1]


def kind(gdb_type):
    """What a type is, for this report (its reader's kind, where/readers.py),
    or None where it is not followed."""
    t = gdb_type.strip_typedefs()
    key = (t.code, str(t))
    if key not in _KINDS:
        _KINDS[key] = readers.recognised(t)
    return _KINDS[key]


def whole(gdb_type, seen=None):
    """Whether the debug information names every template argument this
    report needs of the type and of the types it holds."""
    seen = set() if seen is None else seen
    t = gdb_type.strip_typedefs()
    key = str(t)
    if key in seen:
        return True
    seen.add(key)
    what = kind(t)
    if what in TEMPLATES or what in ("string", "string_view"):
        inner = argument(t)
        if inner is None:
            return False
        return what in ("string", "string_view") or whole(inner, seen)
    if what in ("pointer", "reference", "array"):
        inner = t.target()
        return inner.strip_typedefs().code in (
            gdb.TYPE_CODE_VOID, gdb.TYPE_CODE_FUNC) or whole(inner, seen)
    if what == "record":
        return all(whole(f.type, seen) for f in t.fields()
                   if hasattr(f, "bitpos") and not f.artificial)
    return True


def argument(gdb_type, index=0):
    """A template's argument, where the debug information keeps it."""
    try:
        return gdb_type.strip_typedefs().template_argument(index)
    except (RuntimeError, gdb.error):
        return None


def pointee(gdb_type):
    """What a pointer-like type points at."""
    t = gdb_type.strip_typedefs()
    if kind(t) in OWNERS:
        return argument(t)
    return t.target()


def element(gdb_type):
    t = gdb_type.strip_typedefs()
    return t.target() if t.code == gdb.TYPE_CODE_ARRAY else argument(t)


def spelled(gdb_type):
    """A type as a C++ developer writes it: std::string, not
    std::__cxx11::basic_string<char, ...>; no default template arguments."""
    # A typedef keeps its own name in the spelling, so the key holds both.
    key = (gdb_type.code, str(gdb_type), str(gdb_type.strip_typedefs()))
    if key not in _SPELLINGS:
        _SPELLINGS[key] = spelling(gdb_type)
    return _SPELLINGS[key]


def spelling(gdb_type):
    what = kind(gdb_type)
    t = gdb_type.strip_typedefs()
    if what == "string":
        character = str(argument(t) or "char")
        return CHARACTER_NAMES.get(character,
                                   f"std::basic_string<{character}>")
    if what == "string_view":
        character = str(argument(t) or "char")
        return ("std::string_view" if character == "char"
                else f"std::basic_string_view<{character}>")
    if what == "unique_ptr[]":
        return f"std::unique_ptr<{spelled(argument(t).strip_typedefs().target())}[]>"
    if what in ("unique_ptr", "shared_ptr", "vector"):
        inner = argument(t)
        return f"std::{what}<{spelled(inner) if inner else '?'}>"
    if what in ("pointer", "reference"):
        mark = {gdb.TYPE_CODE_PTR: "*", gdb.TYPE_CODE_REF: "&"}.get(
            t.code, "&&")
        target = t.target()
        constness = "const " if target.const() == target else ""
        return f"{constness}{spelled(target.unqualified())}{mark}"
    if what == "array":
        count = t.sizeof // max(t.target().sizeof, 1)
        # T[] (an owner's, say) has no bound of its own.
        return f"{spelled(t.target())}[{count or ''}]"
    if what == "record":
        return t.tag or t.name or str(t.unqualified())
    return re.sub(r"^(struct|class|union|enum) ", "",
                  str(gdb_type.unqualified()))


DEFAULT_ARGUMENTS = ("std::less<", "std::allocator<", "std::char_traits<",
                     "std::default_delete<", "std::hash<", "std::equal_to<")


def without_defaults(name):
    """std::map<int, Person2, std::less<int>, std::allocator<...> > as
    std::map<int, Person2>: the template arguments a developer writes."""
    name = name.replace("std::__cxx11::", "std::")
    start = name.find("<")
    if start < 0 or not name.endswith(">"):
        return name
    arguments, depth, current = [], 0, ""
    for character in name[start + 1:-1]:
        if character == "," and depth == 0:
            arguments.append(current.strip())
            current = ""
            continue
        depth += (character == "<") - (character == ">")
        current += character
    arguments.append(current.strip())
    kept = [without_defaults(a) for a in arguments
            if not a.startswith(DEFAULT_ARGUMENTS)]
    return f"{name[:start]}<{', '.join(kept)}>"


class Declarations:
    """Where a type or a field is declared in our sources: the debug
    information names a variable's line but not a field's, so a field is
    found in its record's definition."""

    def __init__(self, files):
        self.files = files  # {"escape/x.hpp": [lines]}

    def record(self, name):
        pattern = re.compile(rf"\b(struct|class)\s+{re.escape(name)}\b")
        for file, lines in self.files.items():
            for number, line in enumerate(lines, 1):
                if pattern.search(line) and not line.rstrip().endswith(";"):
                    return file, number
        return None, None

    def function(self, name):
        """A function's declaration as "file:line" and its text: in a
        header where there is one, else the first line of its
        definition."""
        found = {}
        # A return type (or a macro) before the name, and no "=", "." or
        # "->": a call such as "x = f(...)" or "f();" is no declaration.
        pattern = re.compile(rf"^[^=;(.]*[\w*&>]\s*[*&]?\s*\b"
                             rf"{re.escape(name)}\s*\(")
        for file, lines in self.files.items():
            for number, line in enumerate(lines, 1):
                text = line.strip()
                if pattern.search(text) and not text.startswith(
                        ("return", "//", "#")):
                    kind = "declaration" if text.endswith(";") \
                        else "definition"
                    found.setdefault(kind, {"source": f"{file}:{number}",
                                            "text": text})
        return found.get("declaration") or found.get("definition")

    def field(self, record, field):
        file, start = self.record(record)
        if file is None:
            return None
        lines = self.files[file]
        for number in range(start, len(lines) + 1):
            if re.search(rf"\b{re.escape(field)}\b", lines[number - 1]):
                return f"{file}:{number}"
        return f"{file}:{start}"


def check(gdb_type, declared, declarations, seen=None):
    """Refuses a type that is not followed, or that holds one, naming the
    type and where it is declared."""
    seen = set() if seen is None else seen
    t = gdb_type.strip_typedefs()
    key = str(t)
    if key in seen:
        return
    seen.add(key)
    what = kind(t)
    shown = spelled(gdb_type) if what else without_defaults(str(t))
    if what is None:
        raise NotFollowed(f"{declared}: {shown} is not followed")
    if what in LAYOUT_SIZES and t.sizeof != LAYOUT_SIZES[what]:
        raise NotFollowed(f"{declared}: {shown} has a layout of "
                          f"{t.sizeof} bytes, not libstdc++'s")
    if what in ("string", "string_view") and character_size(t) not in \
            ENCODINGS:
        raise NotFollowed(f"{declared}: {shown} is not followed")
    if what in ("unique_ptr", "unique_ptr[]"):
        deleter = argument(t, 1)
        deleter_name = None if deleter is None else (
            deleter.strip_typedefs().tag or deleter.strip_typedefs().name
            or str(deleter))
        if deleter_name is not None and not deleter_name.startswith(
                "std::default_delete<"):
            raise NotFollowed(f"{declared}: {shown} with the deleter "
                              f"{deleter} is not followed")
    if what in TEMPLATES and argument(t) is None:
        raise NotFollowed(f"{declared}: {shown}: the debug information "
                          "does not say what it holds")
    if what in ("pointer", "reference", "unique_ptr", "unique_ptr[]",
                "shared_ptr"):
        target = pointee(t)
        if target.strip_typedefs().code not in (gdb.TYPE_CODE_VOID,
                                                gdb.TYPE_CODE_FUNC):
            check(target, declared, declarations, seen)
    elif what in ("vector", "array"):
        check(element(t), declared, declarations, seen)
    elif what == "record":
        for field in t.fields():
            if not hasattr(field, "bitpos") or field.artificial:
                continue
            if field.is_base_class:
                check(field.type, declared, declarations, seen)
                continue
            check(field.type, declarations.field(str(t.unqualified()),
                                                 field.name) or declared,
                  declarations, seen)


class _Changes:
    """Which heap blocks changed from one moment to the next: made, given
    back, or with bytes written on their pages. A node read only from heap
    blocks that did not change since it was read is taken again whole, with
    everything it reached, without asking about each part (a stop then
    costs what changed, not everything on the heap)."""

    PAGE = 12

    def __init__(self):
        self.epoch = 0
        self.live = {}
        self.pages = {}  # page -> the number of live blocks on it
        self.runs = None  # [(first page, pages)] while pages is the same
        self.seen = {}  # page -> its bytes at the last moment
        self.bytes = {}  # block start -> its bytes when last compared
        self.log = {}  # epoch -> the block starts that changed then
        self.unions = {}

    def moment(self, live, starts):
        """Compares the heap now with the last moment's; returns the new
        epoch and the heap's pages read, as [(address, bytes)]."""
        self.epoch += 1
        self.unions = {}
        changed = set()
        if live != self.live:
            old = self.live.items()
            for blocks, step in ((old - live.items(), -1),
                                 (live.items() - old, 1)):
                for start, size in blocks:
                    changed.add(start)
                    self.bytes.pop(start, None)
                    for page in range(start >> self.PAGE, (
                            start + max(size, 1) - 1 >> self.PAGE) + 1):
                        count = self.pages.get(page, 0) + step
                        if count:
                            self.pages[page] = count
                        else:
                            self.pages.pop(page, None)
                            self.seen.pop(page, None)
                            self.runs = None
                        if count == step:
                            self.runs = None
            self.live = dict(live)
        if self.runs is None:
            self.runs = []
            for page in sorted(self.pages):
                if self.runs and self.runs[-1][0] + self.runs[-1][1] == page:
                    self.runs[-1][1] += 1
                else:
                    self.runs.append([page, 1])
        read = []
        size = 1 << self.PAGE
        try:
            for first, count in self.runs:
                data = bytes(gdb.selected_inferior().read_memory(
                    first << self.PAGE, count << self.PAGE))
                read.append((first << self.PAGE, data))
                for i in range(count):
                    page = data[i * size:(i + 1) * size]
                    if self.seen.get(first + i) != page:
                        self.seen[first + i] = page
                        changed |= self._on(first + i, starts,
                                            first << self.PAGE, data)
        except gdb.MemoryError:
            # A page not to be read: nothing is taken again on trust.
            changed = set(live)
            self.seen = {}
            self.bytes = {}
            read = None
        self.log[self.epoch] = changed
        return self.epoch, read

    def _on(self, page, starts, base, data):
        """The live blocks on page whose bytes are not the last ones seen
        (data: the run of pages read from base)."""
        low, high = page << self.PAGE, page + 1 << self.PAGE
        at = max(bisect.bisect_right(starts, low) - 1, 0)
        found = set()
        while at < len(starts) and starts[at] < high:
            start = starts[at]
            end = start + self.live[start]
            if max(end, start + 1) > low:
                now = data[start - base:end - base]
                if self.bytes.get(start) != now:
                    self.bytes[start] = now
                    found.add(start)
            at += 1
        return found

    def since(self, epoch):
        """The blocks that changed after epoch, up to now."""
        found = self.unions.get(epoch)
        if found is None:
            found = set()
            for at in range(epoch + 1, self.epoch + 1):
                found |= self.log.get(at, set())
            self.unions[epoch] = found
        return found


_CHANGES = _Changes()


class Summary:
    """What a node and everything it reached was read from: the heap blocks
    (taken again while none of them changed), the other answers (asked
    again), and the heap objects it reached, in the order first reached."""

    def __init__(self, epoch):
        self.epoch = epoch
        self.blocks = set()
        self.others = []
        self.reached = []
        self.whole = True

    def note(self, answer, memory):
        what, address = answer[0], answer[1]
        if what == "size":
            self.blocks.add(address)
            return
        start = memory._block(address)
        size = answer[2] if what in ("read", "holds") else 1
        if start is not None and (what == "block" or (
                address + size <= start + memory.live[start] and
                (what == "read" or answer[3]))):
            self.blocks.add(start)
        else:
            self.others.append(answer)

    def firsts(self):
        """The heap objects reached, each as first reached: their keys,
        nodes and summaries, to be put in a heap in one go."""
        found = getattr(self, "_firsts", None)
        if found is None or found[3] != len(self.reached):
            seen = {}
            for key, node, summary in self.reached:
                seen.setdefault(key, (node, summary))
            found = self._firsts = (list(seen),
                                    [v[0] for v in seen.values()],
                                    [v[1] for v in seen.values()],
                                    len(self.reached))
        return found

    def take(self, other):
        self.blocks |= other.blocks
        self.others.extend(other.others)
        self.reached.extend(other.reached)
        self.whole = self.whole and other.whole


class Memory:
    """The memory that is the program's at one moment, and reads of it.
    What a read asked (whether a place is the program's, the bytes there)
    is written down while a node is read, so that the node can be taken
    again at a later moment where every answer is still the same."""

    # Heap blocks closer than this are read together, in one call.
    NEAR = 4096
    MOST_READ = 4 << 20

    def __init__(self, sections, live, stack, dying=None, starts=None):
        self.ranges = [(s["start"], s["end"]) for s in sections]
        if stack:
            self.ranges.append(stack)
        if dying in live:
            live = {a: s for a, s in live.items() if a != dying}
            starts = None
        self.live = live
        # Heap blocks never overlap: the one that can hold an address is the
        # last that starts at or before it, found by bisection.
        self.starts = sorted(self.live) if starts is None else starts
        # The answers asked while a node is read (None while a pointer's
        # target is followed: the node does not depend on it).
        self.asked = []
        # The bytes of heap blocks read at this moment, by block.
        self.near = {}
        self.epoch, self.pages = _CHANGES.moment(self.live, self.starts)
        self.page_starts = [a for a, _ in self.pages or ()]
        # The summaries being made, innermost last.
        self.summaries = []

    def _block(self, address):
        at = bisect.bisect_right(self.starts, address) - 1
        if at < 0:
            return None
        start = self.starts[at]
        return start if address < start + max(self.live[start], 1) else None

    def _note(self, answer):
        if self.asked and self.asked[-1] is not None:
            self.asked[-1].append(answer)
        if self.summaries:
            self.summaries[-1].note(answer, self)

    def unchanged(self, summary):
        """Whether what summary was read from is the same now."""
        return summary.blocks.isdisjoint(_CHANGES.since(summary.epoch)) \
            and self.same(summary.others)

    def block_at(self, address):
        """The live block that holds address (its start), or None."""
        start = self._block(address)
        self._note(("block", address, start))
        return start

    def block_size(self, start):
        """The size of the live block that starts at start, or None."""
        size = self.live.get(start)
        self._note(("size", start, size))
        return size

    def _holds(self, address, size):
        start = self._block(address)
        if start is not None and address + size <= start + self.live[start]:
            return True
        for low, high in self.ranges:
            if low <= address and address + size <= high:
                return True
        return False

    def holds(self, address, size):
        held = self._holds(address, size)
        self._note(("holds", address, size, held))
        return held

    def in_heap(self, address):
        return self.block_at(address) is not None

    def _read(self, address, size):
        start = self._block(address)
        if start is None or address + size > start + self.live[start]:
            return bytes(gdb.selected_inferior().read_memory(address, size))
        if self.pages is not None:
            # Every live block lies in the pages read at this moment.
            first, data = self.pages[bisect.bisect_right(
                self.page_starts, address) - 1]
            return data[address - first:address - first + size]
        if start not in self.near:
            self._read_near(start)
        first, data = self.near[start]
        return data[address - first:address - first + size]

    def _read_near(self, start):
        """Reads the block at start with its near neighbours in one call:
        a vector's elements lead to many small blocks side by side."""
        at = bisect.bisect_left(self.starts, start)
        low = high = at
        end = start + self.live[start]
        while low > 0 and self.starts[low - 1] + self.live[
                self.starts[low - 1]] + self.NEAR >= self.starts[low] and \
                end - self.starts[low - 1] <= self.MOST_READ:
            low -= 1
        while high + 1 < len(self.starts) and self.starts[high + 1] <= \
                end + self.NEAR and self.starts[high + 1] + self.live[
                    self.starts[high + 1]] - self.starts[low] <= \
                self.MOST_READ:
            high += 1
            end = max(end, self.starts[high] + self.live[self.starts[high]])
        first = self.starts[low]
        try:
            data = bytes(gdb.selected_inferior().read_memory(first,
                                                             end - first))
        except gdb.MemoryError:
            # A gap between the blocks that is not mapped: each alone.
            low = high = at
            first, end = start, start + self.live[start]
            data = bytes(gdb.selected_inferior().read_memory(first,
                                                             end - first))
        for block in self.starts[low:high + 1]:
            self.near[block] = (first, data)

    def read(self, address, size):
        data = self._read(address, size)
        self._note(("read", address, size, data))
        return data

    def same(self, asked):
        """Whether every answer written down is the answer now."""
        try:
            for answer in asked:
                what = answer[0]
                if what == "read":
                    if self._read(answer[1], answer[2]) != answer[3]:
                        return False
                elif what == "holds":
                    if self._holds(answer[1], answer[2]) != answer[3]:
                        return False
                elif what == "block":
                    if self._block(answer[1]) != answer[2]:
                        return False
                elif self.live.get(answer[1]) != answer[2]:
                    return False
        except gdb.MemoryError:
            return False
        return True


def number(data, at=0, size=POINTER_SIZE, signed=False):
    return int.from_bytes(data[at:at + size], "little", signed=signed)


class Reader:
    """Reads objects as trees of plain values, one moment at a time. An
    object on the heap that a pointer leads to is read once, into heap,
    keyed by its address and type; the pointer names it."""

    def __init__(self, memory):
        self.memory = memory
        self.heap = {}
        # The pointers followed while a node is read, to follow again when
        # the node is taken from an earlier moment.
        self.followed = []
        # The summary of each heap object followed at this moment.
        self.summaries = {}

    def root(self, gdb_type, address):
        t = gdb_type.strip_typedefs()
        if not self.memory.holds(address, t.sizeof):
            return {"kind": "unreadable", "type": spelled(gdb_type),
                    "address": address}
        return self.value(gdb_type, address, self.memory.read(address,
                                                              t.sizeof))

    def value(self, gdb_type, address, data):
        """The node of an object: read anew, or the same node as at an
        earlier moment where its bytes and everything its reading asked
        are the same now (a step then costs what changed, not everything
        that is there)."""
        if address is None:
            return self.read_value(gdb_type, address, data)
        key = (_type_key(gdb_type), address)
        kept = _KEPT.get(key)
        memory = self.memory
        again = None
        if kept is not None and kept[0] == data:
            whole = kept[4]
            if whole is not None and memory.unchanged(whole) and \
                    not self.reading_any(whole):
                # Nothing it reached changed (and it reaches no object
                # being read now): taken with all it reached.
                whole.epoch = memory.epoch
                self._taken(kept[2], kept[3])
                self.take_reached(whole)
                if memory.summaries:
                    memory.summaries[-1].take(whole)
                return kept[1]
            same = memory.same(kept[2])
            if same and kept[1]["kind"] == "vector":
                # Read again by its runs, rather than following each
                # element again; it is the same node.
                again = kept[1]
            elif same:
                summary = Summary(memory.epoch)
                memory.summaries.append(summary)
                try:
                    for answer in kept[2]:
                        summary.note(answer, memory)
                    self._taken(kept[2], ())
                    # Each follows again, and is written down for the node
                    # around this one.
                    for pointee_type, target in kept[3]:
                        self.follow(pointee_type, target)
                finally:
                    memory.summaries.pop()
                _KEPT[key] = kept[:4] + (summary if summary.whole
                                         else None,)
                if memory.summaries:
                    memory.summaries[-1].take(summary)
                return kept[1]
        memory.asked.append([])
        self.followed.append([])
        summary = Summary(memory.epoch)
        memory.summaries.append(summary)
        try:
            node = self.read_value(gdb_type, address, data)
        finally:
            asked = memory.asked.pop()
            followed = self.followed.pop()
            memory.summaries.pop()
        if again is not None:
            node = again
        _KEPT[key] = (data, node, asked, followed,
                      summary if summary.whole else None)
        self._taken(asked, followed)
        if memory.summaries:
            memory.summaries[-1].take(summary)
        return node

    def reading_any(self, summary):
        """Whether summary reached an object being read now (a cycle)."""
        return None in map(self.heap.get, summary.firsts()[0],
                           itertools.repeat(True))

    def take_reached(self, summary):
        """Puts the heap objects summary reached in the heap, each where
        and as it was first reached, unless already there."""
        heap = self.heap
        keys, nodes, summaries, _ = summary.firsts()
        if heap.keys().isdisjoint(keys):
            heap.update(zip(keys, nodes))
            self.summaries.update(zip(keys, summaries))
            return
        for key_, node, reached in zip(keys, nodes, summaries):
            if key_ not in heap:
                heap[key_] = node
                self.summaries[key_] = reached

    def _taken(self, asked, followed):
        """What a node asked and followed, written down for the node
        around it."""
        memory = self.memory
        if memory.asked and memory.asked[-1] is not None:
            memory.asked[-1].extend(asked)
        if self.followed and self.followed[-1] is not None:
            self.followed[-1].extend(followed)

    def read_value(self, gdb_type, address, data):
        t = gdb_type.strip_typedefs()
        what = kind(t)
        node = {"kind": what, "type": spelled(gdb_type), "address": address,
                "size": t.sizeof}
        reader = readers.READERS.get(what)
        if reader is None:
            # Checked before the run, so only a part no reader follows.
            node["kind"] = "unreadable"
            return node
        reader.read(self, t, node, data)
        return node

    def array_new(self, gdb_type, target, owned=False):
        """N where target is the first of N objects that one array new made:
        its block starts a cookie before it and the cookie says N (a T with
        a non-trivial destructor), or, for an owner of T[], the block starts
        at it and holds N of them. None otherwise."""
        size = gdb_type.strip_typedefs().sizeof
        if not target or not size:
            return None
        start = target - COOKIE
        length = self.memory.block_size(start)
        if length is not None and length > COOKIE and \
                (length - COOKIE) % size == 0:
            count = number(self.memory.read(start, COOKIE))
            if count == (length - COOKIE) // size:
                return count
        length = self.memory.block_size(target)
        if owned and length is not None and length % size == 0:
            return length // size
        return None

    def follow_array(self, gdb_type, target, count):
        """Reads the N objects an array new made, as one array."""
        if not count or count > MOST_ELEMENTS:
            return
        self.follow(gdb_type.array(count - 1), target)

    def follow(self, gdb_type, target):
        """Reads the object a pointer leads to, where it is on the heap and
        the heap block is the program's now; objects in static data and in
        frames are read as the variables they are."""
        if not target:
            return
        asked = _asked(gdb_type)
        if asked[4]:
            return
        if self.followed and self.followed[-1] is not None:
            self.followed[-1].append((gdb_type, target))
        key = f"{target:#x} {asked[2]}"
        memory = self.memory
        around = memory.summaries[-1] if memory.summaries else None
        if key in self.heap:
            if around is not None:
                done = self.summaries.get(key)
                if done is None:
                    around.whole = False  # a cycle: read anew each time
                else:
                    around.take(done)
            return
        size = asked[3]
        if self._again(key, asked, target, around):
            return
        start = memory._block(target)
        if start is None or target + size > start + memory.live[start]:
            # Not one heap block: the object is not the program's to read
            # now (or not ours to read as a heap object).
            if around is not None:
                around.note(("block", target, start), memory)
                if start is not None:
                    around.note(("size", start, memory.live[start]), memory)
            return
        # What is followed is its own node: the one reading now does not
        # depend on it.
        memory.asked.append(None)
        self.followed.append(None)
        summary = Summary(memory.epoch)
        summary.blocks.add(start)
        reached = [key, None, summary]
        summary.reached.append(reached)
        memory.summaries.append(summary)
        try:
            self.heap[key] = None  # a cycle ends here
            self.heap[key] = reached[1] = self.value(
                gdb_type, target, memory._read(target, size))
        finally:
            memory.asked.pop()
            self.followed.pop()
            memory.summaries.pop()
        self.summaries[key] = summary
        if around is not None:
            around.take(summary)
        if summary.whole:
            _FOLLOWED[key] = (start, memory.live[start],
                              _KEPT.get((asked[1], target)), summary)

    def _again(self, key, asked, target, around):
        """Takes a heap object followed at an earlier moment with all it
        reached, where nothing it was read from changed since: what follow
        would do, without reading it again (a vector whose buffer changed
        follows each of its elements again at every stop)."""
        found = _FOLLOWED.get(key)
        if found is None:
            return False
        start, size, kept, summary = found
        memory = self.memory
        # Its reading must be the one kept for it now, and taken whole.
        if memory.live.get(start) != size or kept is None or \
                kept[4] is None or _KEPT.get((asked[1], target)) is not kept \
                or not memory.unchanged(summary) or \
                self.reading_any(summary):
            return False
        summary.epoch = kept[4].epoch = memory.epoch
        self.take_reached(summary)
        if around is not None:
            around.take(summary)
        return True

    def shared(self, t, node, data):
        node["target"] = number(data)
        node["pointee"] = spelled(pointee(t))
        node["control"] = number(data, POINTER_SIZE)
        control = node["control"]
        # _Sp_counted_base: a vtable pointer, then the use and weak counts.
        if control and self.memory.in_heap(control) and \
                self.memory.holds(control, 16):
            counts = self.memory.read(control, 16)
            node["use_count"] = number(counts, 8, 4, signed=True)
            node["weak_count"] = number(counts, 12, 4, signed=True)
        self.follow(pointee(t), node["target"])

    def vector(self, t, node, data):
        start, finish, end = (number(data, i * POINTER_SIZE)
                              for i in range(3))
        inner = element(t)
        size = inner.strip_typedefs().sizeof
        node.update(start=start, finish=finish, end=end,
                    element=spelled(inner), element_size=size)
        if not (start <= finish <= end) or (end - start) % max(size, 1):
            # After its destructor the three pointers may say anything.
            node["kind"] = "unreadable"
            return
        if (end - start) // max(size, 1) > MOST_ELEMENTS:
            length = self.memory.block_size(start)
            if length is None or length < end - start:
                node["kind"] = "unreadable"
                return
            # Its buffer is a live block: a real vector, too long to tell.
            at = f" at {node['address']:#x}" if node["address"] else ""
            raise NotFollowed(
                f"a {spelled(t)}{at} has room for "
                f"{(end - start) // size:,} elements, more than the "
                f"{MOST_ELEMENTS:,} this report reads")
        node["length"] = (finish - start) // size
        node["capacity"] = (end - start) // size
        if start and not self.memory.holds(start, end - start):
            node["elements"] = None
            return
        bytes_ = self.memory.read(start, finish - start) if finish > start \
            else b""
        node["elements"] = found = []
        key = _type_key(inner)
        for first in range(0, node["length"], RUN):
            count = min(RUN, node["length"] - first)
            found += self.run(inner, key, start + first * size, count, size,
                              bytes_[first * size:(first + count) * size])

    def run(self, inner, key, at, count, size, data):
        """The nodes of count elements from at. The elements of the last
        stop's run from at, with all they reached, are taken as they were
        where their bytes and all they reached are the same now and each
        element's reading is the one kept for it; the others (those pushed
        since, say) are each read by value()."""
        memory = self.memory
        kept = _RUNS.get((key, at))
        keys = [(key, at + i * size) for i in range(count)]
        taken = None
        if kept is not None and len(kept[1]) <= count and \
                data.startswith(kept[0]):
            _, nodes, readings, asked, followed, summary = kept
            if memory.unchanged(summary) and all(map(
                    operator.is_, map(_KEPT.get, keys), readings)) and \
                    not self.reading_any(summary):
                summary.epoch = memory.epoch
                for reading in readings:
                    reading[4].epoch = memory.epoch
                if len(nodes) == count:
                    self._taken(asked, followed)
                    self.take_reached(summary)
                    if memory.summaries:
                        memory.summaries[-1].take(summary)
                    return nodes
                taken = kept
        memory.asked.append([])
        self.followed.append([])
        summary = Summary(memory.epoch)
        memory.summaries.append(summary)
        try:
            nodes = []
            if taken is not None:
                self._taken(taken[3], taken[4])
                self.take_reached(taken[5])
                summary.take(taken[5])
                nodes += taken[1]
            nodes += [self.value(inner, at + i * size,
                                 data[i * size:(i + 1) * size])
                      for i in range(len(nodes), count)]
        finally:
            asked = memory.asked.pop()
            followed = self.followed.pop()
            memory.summaries.pop()
        readings = list(map(_KEPT.get, keys))
        if summary.whole and all(
                reading is not None and reading[1] is node
                and reading[4] is not None
                for reading, node in zip(readings, nodes)):
            _RUNS[(key, at)] = (data, nodes, readings, asked, followed,
                                summary)
        else:
            _RUNS.pop((key, at), None)
        self._taken(asked, followed)
        if memory.summaries:
            memory.summaries[-1].take(summary)
        return nodes

    def string(self, node, data, width):
        address = node["address"]
        pointer, length = number(data), number(data, 8)
        node["data"] = pointer
        node["length"] = length
        local = None if address is None else address + 2 * POINTER_SIZE
        if pointer == local:
            node["inline"] = True
            node["capacity"] = LOCAL_BYTES // width - 1
            if length > node["capacity"]:
                node["kind"] = "unreadable"
                return
            node["text"] = decode(data[16:16 + length * width], width)
            return
        node["inline"] = False
        node["capacity"] = number(data, 16)
        if length > node["capacity"] or length > MOST_TEXT:
            node["kind"] = "unreadable"
            return
        node["text"] = self.characters(pointer, length, width, heap=True)

    def view(self, node, data, width):
        node["length"] = number(data)
        node["data"] = number(data, 8)
        node["text"] = None if node["length"] > MOST_TEXT else \
            self.characters(node["data"], node["length"], width)

    def characters(self, pointer, length, width, heap=False):
        """The characters at pointer, where that memory is the program's
        now; None where it is not (a block already given back), or where a
        string's own block is not on the heap."""
        if heap and not self.memory.in_heap(pointer):
            return None
        if not self.memory.holds(pointer, length * width):
            return None
        return decode(self.memory.read(pointer, length * width), width)


def character_size(t):
    character = argument(t)
    return character.strip_typedefs().sizeof if character is not None else 1


def decode(data, width):
    return data.decode(ENCODINGS.get(width, "utf-8"), "replace")


def function_name(address):
    if not address:
        return None
    block = gdb.block_for_pc(address)
    while block is not None and block.function is None:
        block = block.superblock
    return block.function.print_name if block is not None else None
