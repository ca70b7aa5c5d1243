"""Which narrator tells an allocation step: the one keyed by the function
that ran. At each operator new or operator delete the collector records the
library functions between our line and the allocation (outermost first);
the innermost one that a narrator knows decides who tells the step. A step
whose functions no narrator knows is told as what was seen, never as the
nearest story.

Narrators, by the function that ran:
- realloc: a vector's reallocation (_M_realloc_insert/_M_realloc_append
  under push_back, emplace_back or insert; _M_default_append under resize;
  reserve; shrink_to_fit);
- make: std::make_unique, std::make_shared;
- special: a constructor or an assignment (copy or move, read from its
  parameter), or a destructor of a class of ours;
- array: operator new[] and operator delete[];
- remove: a vector's erase, clear, pop_back;
- owner: what a smart pointer does (its destructor, reset, operator=, the
  deleter);
- string: std::string's own work (operator+, append, insert, its
  constructors and destructor);
- exit: the exit handlers' destructors of static objects, after main;
- expression: nothing between our line and the allocation: a new- or
  delete-expression of ours;
- unexplained: functions were named, and no narrator knows them;
- unnamed: the debug information names none of the functions (mingw-w64's
  link-time optimization): the block's owner is all there is to go by.
"""

import re


class Operation:
    """What ran at one allocation moment: the narrator's key, the function
    it is keyed by (short, as C++ names it), the outermost library call
    our line made, and the whole chain of short names."""

    def __init__(self, key, function=None, call=None, chain=(), detail=None):
        self.key = key
        self.function = function
        self.call = call
        self.chain = list(chain)
        self.detail = detail

    def __repr__(self):
        return f"Operation({self.key!r}, {self.function!r}, {self.call!r})"


def short_name(call):
    """A function's name as C++ code calls it, without its class, template
    arguments or parameters: _M_realloc_insert, ~unique_ptr, operator+,
    operator new[], Person2 (a constructor of Person2)."""
    # A compiler's clone of the function is the function.
    name = re.sub(r"(\s*(\(\.[\w.]+\)|\[clone [^\]]*\]))+$", "", call)
    # An ABI tag (textForm[abi:cxx11]) is the mangling's, not C++'s.
    name = re.sub(r"\[abi:\w+\]", "", name)
    # Drop the parameter list: the last top-level "(...)".
    depth, cut = 0, len(name)
    for position in range(len(name) - 1, -1, -1):
        character = name[position]
        if character == ")":
            depth += 1
        elif character == "(":
            depth -= 1
            if depth == 0:
                cut = position
                break
    name = name[:cut].strip()
    if name.endswith("operator()"):
        return "operator()"
    # Drop a trailing template argument list.
    while name.endswith(">") and not name.endswith("operator>"):
        depth = 0
        for position in range(len(name) - 1, -1, -1):
            if name[position] == ">":
                depth += 1
            elif name[position] == "<":
                depth -= 1
                if depth == 0:
                    name = name[:position]
                    break
        else:
            break
    # The last component after "::", and no return type.
    scope = last_scope(name)
    short = name[scope + 2:] if scope is not None else name
    if "operator" in short:
        return short[short.index("operator"):]
    return short.rsplit(" ", 1)[-1]


def last_scope(name):
    """Where the last "::" outside template arguments is, or None."""
    depth, last = 0, None
    for position, character in enumerate(name):
        if character == "<":
            depth += 1
        elif character == ">":
            depth -= 1
        elif depth == 0 and name.startswith("::", position):
            last = position
    return last


def qualifier(call):
    """The class (or namespace) a function belongs to, without template
    arguments: std::vector, std::unique_ptr, Person2."""
    name = re.sub(r"\(anonymous namespace\)", "anonymous", call).split("(")[0]
    last = last_scope(name)
    if last is None:
        return ""
    outer = name[:last]
    outer = re.sub(r"<.*", "", outer).rsplit(" ", 1)[-1]
    return outer


def parameters(call):
    found = re.search(r"\(([^()]*)\)(?: const)?$", call)
    return found.group(1) if found else ""


REALLOC = {"_M_realloc_insert", "_M_realloc_append", "_M_default_append",
           "reserve", "shrink_to_fit", "_M_shrink_to_fit"}
GROWERS = ("push_back", "emplace_back", "insert", "emplace", "resize",
           "reserve", "shrink_to_fit")
MAKERS = {"make_unique", "make_shared", "allocate_shared",
          "make_unique_for_overwrite", "make_shared_for_overwrite"}
REMOVERS = {"erase", "clear", "pop_back", "_M_erase", "_M_erase_at_end"}
OWNER_FUNCTIONS = {"~unique_ptr", "reset", "operator=", "operator()",
                   "~shared_ptr", "~__shared_count", "_M_release",
                   "_M_dispose", "_M_destroy", "~__shared_ptr"}
STRING_CLASSES = ("std::__cxx11::basic_string", "std::basic_string")
STRING_FUNCTIONS = {"operator+", "append", "insert", "replace", "assign",
                    "operator+=", "push_back", "basic_string",
                    "~basic_string", "reserve", "resize", "operator="}


def special_member(call, records):
    """('copy'|'move'|'constructor'|'destructor'|'assignment', class) where
    the call is a special member function of a class of ours."""
    owner = qualifier(call)
    if not owner or owner.startswith("std") or owner not in records:
        return None
    short = short_name(call)
    if short == owner:
        given = parameters(call).replace(" ", "")
        if given in (f"{owner}const&", f"const{owner}&"):
            return "copy", owner
        if given == f"{owner}&&":
            return "move", owner
        return "constructor", owner
    if short == f"~{owner}":
        return "destructor", owner
    if short == "operator=":
        # Copy or move, read from the parameter of the one that ran.
        given = parameters(call).replace(" ", "")
        if given in (f"{owner}const&", f"const{owner}&"):
            return "assignment.copy", owner
        if given == f"{owner}&&":
            return "assignment.move", owner
        return "assignment", owner
    return None


def classify(call, records):
    """The narrator key one library function is known by, or None."""
    short = short_name(call)
    owner = qualifier(call)
    special = special_member(call, records)
    if special:
        return "special", special
    if short in ("operator new[]", "operator delete[]"):
        return "array", short
    if owner.startswith("std::vector") or owner.startswith(
            "std::_Vector_base"):
        if short in REALLOC:
            return "realloc", short
        if short in REMOVERS:
            return "remove", short
    if short in MAKERS:
        return "make", short
    if owner.startswith(("std::unique_ptr", "std::shared_ptr",
                         "std::__shared_ptr", "std::default_delete",
                         "std::_Sp_counted", "std::__shared_count")) and \
            short in OWNER_FUNCTIONS | {"operator()"}:
        return "owner", short
    if owner.startswith(STRING_CLASSES) and short in STRING_FUNCTIONS or (
            short == "operator+" and "basic_string" in call):
        return "string", short
    return None


# A narrator that leaves the step to another one around it.
YIELDS = {
    "string": ("special", "realloc", "remove", "make", "array"),
    "owner": ("special", "remove", "array"),
}


# Functions that are only the runtime around our code or the allocator's
# plumbing: they say nothing of what ran.
PLUMBING = re.compile(
    r"^(_start|__libc_start_main|__libc_start_call_main|exit|"
    r"__run_exit_handlers|__tmainCRTStartup|\.l_start|__call_tls_dtors|"
    r"_GLOBAL__sub_D_.*|__cxa_finalize|_M_allocate|_M_deallocate|"
    r"allocate|deallocate|_M_create|_M_dispose|_M_destroy|_M_mutate|"
    r"_M_replace|_M_append|_M_construct|_Destroy|_Destroy_aux|__destroy|"
    r"destroy_at|destroy|construct|construct_at|_S_relocate|__relocate_a|"
    r"__relocate_a_1|__uninitialized_move_if_noexcept_a|"
    r"__uninitialized_copy_a|_M_check_len|operator new|operator delete)$")


def what_ran(calls, records=(), after_main=False, array=False,
             ours=None, made=True):
    """The Operation for one allocation moment, from its chain of library
    functions (outermost first), the function of ours it happened in (an
    implicit copy constructor is ours too), and whether operator new[] or
    delete[] handed the block on."""
    calls = list(calls or [])
    if array:
        name = "operator new[]" if made else "operator delete[]"
        # The array's element type, where a library call names it
        # (make_unique<Person2[]>, default_delete<Person2[]>).
        element = next((found.group(1) for found in (
            re.search(r"(?:make_unique|default_delete)<([^<>]*?) ?\[\]>", c)
            for c in calls if c) if found), None)
        owner = next((short_name(c) for c in calls if c and short_name(c) in
                      ("make_unique", "~unique_ptr", "reset")), None)
        return Operation("array", name, owner or name,
                         [short_name(c) for c in calls if c],
                         detail=element)
    if ours and special_member(ours, records):
        calls = calls + [ours]
    named = [c for c in calls if c and not c.startswith("??")]
    chain = [short_name(c) for c in named]
    exit_handlers = any(short_name(c) in ("__run_exit_handlers", "exit",
                                          "__tmainCRTStartup", ".l_start")
                        for c in named)
    ours = [c for c in named if short_name(c) not in (
        "_start", "__libc_start_main", "__libc_start_call_main", "exit",
        "__run_exit_handlers", "__tmainCRTStartup", ".l_start")]
    outer = next((short_name(c) for c in ours), None)
    if after_main and exit_handlers:
        return Operation("exit", outer, outer, chain)
    if calls and not named:
        return Operation("unnamed", None, None, chain)
    if not ours:
        return Operation("expression", None, None, chain)
    # The innermost function a narrator knows, except that a string's own
    # work inside a special member or a vector's reallocation is told by
    # that one.
    found = None
    keys = {(classify(c, records) or ("",))[0] for c in ours}
    for call in reversed(ours):
        known = classify(call, records)
        if known is None:
            continue
        # What a smart pointer or a string does inside a larger operation
        # is that operation's work.
        if any(key in keys for key in YIELDS.get(known[0], ())):
            continue
        found = (known, call)
        break
    grower = next((short_name(c) for c in ours
                   if short_name(c) in GROWERS and qualifier(c).startswith(
                       "std::vector")), None)
    if found is None:
        unknown = next((c for c in reversed(ours)
                        if not PLUMBING.match(short_name(c))), ours[-1])
        if short_name(unknown) in ("~vector", "~_Vector_base") and \
                qualifier(unknown).startswith(("std::vector",
                                               "std::_Vector_base")):
            # A vector's own end: its buffer goes, told by what owned it.
            return Operation("destructor", short_name(unknown), outer, chain)
        return Operation("unexplained", short_name(unknown), outer, chain,
                         detail=unknown)
    (key, detail), call = found
    if key == "realloc":
        return Operation(key, short_name(call), grower or short_name(call),
                         chain, detail=detail)
    return Operation(key, short_name(call), outer, chain, detail=detail)


# The tellers. Each narrator returns what its step says as catalogue keys
# and values, never sentences: a value that is itself words (a byte count,
# a signal's meaning) is a Phrase, which each language's catalogue says.


class Phrase:
    """A value said in words by the catalogue: its key and its values."""

    def __init__(self, key, **values):
        self.key = key
        self.values = values


class Place:
    """A value that is a place of the program, by its owner path (data,
    where/paths.py): each language's catalogue says it in its own words."""

    def __init__(self, path):
        self.path = path


class Told:
    """What a narrator is given: the operation that ran, the moment, its
    block, whether the block was made (else freed), and the owner path of
    the object the operation ran on, where the block's owner tells it."""

    def __init__(self, ran, moment, block, made, line, object_path=None,
                 name=None, container=None, size_after=None):
        self.ran = ran
        self.moment = moment
        self.block = block
        self.made = made
        self.line = line
        self.object_path = object_path
        # The object a freed block held, as the last stop read it; the
        # vector it was reached through and that vector's size next.
        self.name = name
        self.container = container
        self.size_after = size_after


NARRATORS = {}


def narrator(key):
    def register(cls):
        NARRATORS[key] = cls()
        return cls
    return register


class Narrator:
    def tell(self, told):
        return self.language(told) + self.build(told)

    def language(self, told):
        return []

    def build(self, told):
        block = told.block
        return [("run.narrated.new" if told.made else "run.narrated.delete",
                 {"address": f"{block['address']:#x}",
                  "bytes": Phrase("bytes", n=block["size"])})]


@narrator("array")
class ArrayNarrator(Narrator):
    """new[] and delete[]: N objects in one block, by an expression of ours
    or by a unique_ptr<T[]>."""

    def language(self, told):
        ran = told.ran
        if told.made and ran.call == "make_unique" and ran.detail:
            return [("cxx.array.make", {"type": ran.detail})]
        if told.made and ran.detail:
            return [("cxx.array.new.type", {"type": ran.detail})]
        if told.made:
            return [("cxx.array.new", {})]
        if ran.call in ("~unique_ptr", "reset") and ran.detail:
            return [("cxx.array.delete.owner", {"type": ran.detail})]
        return [("cxx.array.delete", {})]


@narrator("special")
class SpecialMemberNarrator(Narrator):
    """A constructor (copy or move, by its parameter), destructor or
    assignment of a class of ours."""

    # What libstdc++ does with a copied string's characters, where a copy
    # allocates or frees: how short a text it keeps inside the object, and
    # whether an assignment keeps the block it has.
    LIBRARY = {"copy": "lib.special.copy.characters",
               "assignment.copy": "lib.special.assignment.copy.characters"}

    def language(self, told):
        what, record = told.ran.detail
        if what.startswith("assignment") and told.object_path:
            # Which object is assigned to: the one whose member owns the
            # block.
            said = [(f"cxx.special.{what}.of",
                     {"type": record, "object": Place(told.object_path)})]
        elif what == "destructor" and all(
                name in (f"~{record}", "operator delete")
                for name in told.ran.chain):
            # Nothing between it and the free, no member's destructor nor
            # any library code: the block goes in the destructor's own body
            # (a delete of a member pointer, say), before any member ends.
            said = [("cxx.special.destructor.body", {"type": record})]
        else:
            said = [(f"cxx.special.{what}", {"type": record})]
        if what in self.LIBRARY:
            said.append((self.LIBRARY[what], {}))
        return said


@narrator("remove")
class RemoveNarrator(Narrator):
    """A vector's erase, clear or pop_back."""

    def language(self, told):
        call = told.ran.call or told.ran.function
        if call == "clear":
            return [("cxx.remove.clear", {})]
        if call in ("pop_back", "_M_erase_at_end"):
            return [("cxx.remove.end", {"call": call})]
        return [("cxx.remove", {"call": call})]

    def build(self, told):
        block = told.block
        if told.made or told.name is None:
            said = super().build(told)
        else:
            # The object is named by its block, which is what was freed:
            # which element owned it last may have changed unseen.
            said = [("run.remove.deleted",
                     {"name": told.name, "address": f"{block['address']:#x}",
                      "bytes": Phrase("bytes", n=block["size"])})]
        if told.container is not None and told.size_after is not None:
            said.append(("run.remove.size",
                         {"vector": Place(told.container),
                          "size": told.size_after}))
        return said


@narrator("realloc")
class ReallocationBlockNarrator(Narrator):
    """A block a reallocation makes or frees that is not the vector's new
    or old buffer."""

    def language(self, told):
        return [("cxx.realloc.block",
                 {"call": told.ran.call or told.ran.function})]


@narrator("unexplained")
class UnexplainedNarrator(Narrator):
    """What no narrator knows: what was seen, and that this report does not
    explain it."""

    def build(self, told):
        block = told.block
        return [("run.unexplained.new" if told.made
                 else "run.unexplained.delete",
                 {"address": f"{block['address']:#x}",
                  "bytes": Phrase("bytes", n=block["size"]),
                  "line": told.line, "function": told.ran.function})]


def crash(signal, function, stderr, known_signals):
    """The crash: the signal (with its meaning where the catalogue has
    one), the function it stopped in, what the program wrote to its
    standard error, and that nothing after it ran."""
    said = [("run.crash", {"signal": signal, "function": function,
                           "meaning": Phrase(f"signal.{signal}")})
            if signal in known_signals else
            ("run.crash.unknown", {"signal": signal, "function": function})]
    if stderr:
        said.append(("run.crash.stderr", {"text": stderr}))
    return said + [("run.crash.end", {})]


SIGNALS_TOLD = ("SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL")
