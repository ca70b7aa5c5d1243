"""A small run of escape/ as where/collect.py would record it, built by hand
so that the report can be judged without a debugger, and the way to run
where/report.py on such facts.

The run: Charlie (p) at 0x7f10 in main's frame; the text of line 10 at
0x9300 on the heap for the statement; Bob at 0x9000 owned by globalPerson
(0x4010 in .bss); Person0 (0x9040) and Person1 (0x9080) stored in
globalPersonSlice (0x4020) through two buffers, 0x9100 then 0x9200 (the
first given back as the second takes over); and the exit handlers giving
every block back (unless told to leave some held). Bob may instead be made
where the text of line 10 was, once it is freed. With by_value, the
vector holds the records themselves: they live inside its buffers and move
with them.
"""

import copy
import json
import os
import subprocess
import sys
import tempfile

SCRIPT = None  # where/report.py, from the test's command line

MAIN, RT = "escape/main.cpp", "escape/reference_transfer.cpp"
STACK = {"kind": "stack", "writable": True, "text": "7e00-8000 rw-p [stack]"}
IMAGE = {"kind": "image", "writable": True, "text": "4000-5000 rw-p prog"}
HEAP = {"kind": "heap", "writable": True, "text": "9000-a000 rw-p [heap]"}
BSS = {"name": ".bss", "start": 0x4000, "end": 0x4100}
FRAME = {"low": 0x7f00, "high": 0x7f80}
CALLEE_FRAME = {"low": 0x7ec0, "high": 0x7f00}
P, GLOBAL_PERSON, SLICE = 0x7f10, 0x4010, 0x4020
BOB, PERSON0, PERSON1 = 0x9000, 0x9040, 0x9080
BUFFER, BUFFER2, TEXT = 0x9100, 0x9200, 0x9300
LEAKED = 0x9500
PERSON_SIZE = 40


def person(address, name, age):
    """A Person2 as typed.Reader reads one: a short name kept inside its
    string, and an age."""
    return {"kind": "record", "type": "Person2", "address": address,
            "size": PERSON_SIZE, "fields": [
                ["Name", {"kind": "string", "type": "std::string",
                          "address": address, "size": 32,
                          "data": address + 16, "length": len(name),
                          "inline": True, "capacity": 15, "text": name}],
                ["Age", {"kind": "scalar", "type": "int64_t",
                         "address": address + 32, "size": 8,
                         "value": age}]]}


def owning(address, target):
    return {"kind": "unique_ptr", "type": "std::unique_ptr<Person2>",
            "address": address, "size": 8, "target": target,
            "pointee": "Person2"}


def looking(target):
    """A Person2* the debugger reads from a register: it has no address."""
    return {"kind": "pointer", "type": "Person2*", "address": None,
            "size": 8, "target": target, "pointee": "Person2"}


class Run:
    def __init__(self, by_value=False, stored_p_in_use=False,
                 never_given_back=(), bob_where_the_text_was=False,
                 bob_where_a_new_was=False, leaked_new=False,
                 written_before_main=None):
        self.by_value = by_value
        # Which namespace-scope variables code wrote before main, as the
        # collector compares their bytes at the start and at main (None:
        # the start was not seen). Both have constexpr constructors.
        self.written_before_main = {"globalPerson": False,
                                    "globalPersonSlice": False} \
            if written_before_main is None else written_before_main or None
        # The allocator may hand out again what it took back: Bob where the
        # text of line 10 was.
        self.bob = TEXT if bob_where_the_text_was else BOB
        # Or where a Person2 that a new-expression made, and that no stop
        # saw owned, was deleted.
        self.new_before_bob = bob_where_a_new_was
        # A Person2 that a new-expression made, that no stop saw owned and
        # that nothing ever deletes.
        self.leaked_new = leaked_new
        self.stored_p_in_use = stored_p_in_use
        # Blocks that the exit handlers leave held, as a leak would.
        self.never_given_back = set(never_given_back)
        self.moments = []
        self.live = {}
        self.objects = {}  # heap objects that pointers lead to, by address
        self.global_person = 0
        # The vector: its buffer, capacity, and what it holds (addresses of
        # owned objects, or the name and age of each record by value).
        self.buffer, self.capacity, self.held = 0, 0, []
        self.in_main = False
        self.p = None
        self.stored_p = None
        self.callee = None

    # The state, as collect.py's snapshot gives it.

    def vector(self, dying):
        element = "Person2" if self.by_value else "std::unique_ptr<Person2>"
        size = PERSON_SIZE if self.by_value else 8
        node = {"kind": "vector", "type": f"std::vector<{element}>",
                "address": SLICE, "size": 24, "start": self.buffer,
                "finish": self.buffer + size * len(self.held),
                "end": self.buffer + size * self.capacity,
                "element": element, "element_size": size,
                "length": len(self.held), "capacity": self.capacity,
                "elements": []}
        if self.buffer and (self.buffer == dying
                            or self.buffer not in self.live):
            node["elements"] = None  # a buffer being given back is not read
        elif self.by_value:
            # Records by value live inside the buffer, one after another.
            node["elements"] = [person(self.buffer + size * i, name, age)
                                for i, (name, age) in enumerate(self.held)]
        else:
            node["elements"] = [owning(self.buffer + 8 * i, target)
                                for i, target in enumerate(self.held)]
        return node

    def state(self, dying=None):
        roots = [
            {"name": "globalPerson", "scope": "static",
             "declared": f"{RT}:3", "type": "std::unique_ptr<Person2>",
             "location": "memory",
             "value": owning(GLOBAL_PERSON, self.global_person)},
            {"name": "globalPersonSlice", "scope": "static",
             "declared": f"{RT}:4", "type": self.vector(dying)["type"],
             "location": "memory", "value": self.vector(dying)}]
        frames = []
        if self.callee:
            function, parameters = self.callee
            roots += parameters
            frames.append({"function": function, "inlined": False,
                           **CALLEE_FRAME})
        if self.in_main:
            roots.append({"name": "p", "scope": "main",
                          "declared": f"{MAIN}:8", "type": "Person2",
                          "location": "memory",
                          "value": self.p or {"kind": "unreadable",
                                              "type": "Person2",
                                              "address": P}})
            stored = {"name": "storedP", "scope": "main",
                      "declared": f"{MAIN}:9", "type": "Person2*",
                      "location": "optimized out", "value": None}
            if self.stored_p:
                stored.update(location="register", register="rax",
                              value=looking(self.stored_p))
            roots.append(stored)
            frames.append({"function": "main", "inlined": False, **FRAME})
        targets = [self.global_person] + ([] if self.by_value
                                          else self.held)
        heap = {f"{a:#x} Person2": copy.deepcopy(self.objects[a])
                for a in targets if a and a in self.live and a != dying}
        addresses = {r["value"]["address"] for r in roots
                     if r["value"] and r["value"].get("address")}
        addresses |= {int(key.split()[0], 16) for key in heap}
        addresses |= set(self.live)
        return {"roots": roots, "heap": heap, "frames": frames,
                "frame": dict(FRAME) if self.in_main else None,
                "os": {f"{a:#x}": os_view(a) for a in sorted(addresses)}}

    # The moments.

    def at(self, kind, source=None, **extra):
        self.moments.append({"at": kind, "source": source, **extra,
                             "state": self.state()})

    def new(self, address, size, source, calls=()):
        self.at("new", source, address=address, size=size, calls=list(calls))
        self.live[address] = size

    def delete(self, address, source=None, calls=()):
        moment = {"at": "delete", "source": source, "address": address,
                  "calls": list(calls), "state": self.state(dying=address)}
        self.live.pop(address, None)
        moment["after"] = self.state()
        self.moments.append(moment)

    def call(self, function, source, argument=0, returns="void",
             parameters=()):
        self.callee = (function, list(parameters))
        self.at("call", source, function=function, argument=argument,
                returns=returns)

    def returned(self, function, source, value=0, returns="void"):
        self.callee = None
        self.at("return", source, function=function, value=value,
                returns=returns)

    def push_back(self, name, age, object_at, buffer=None, size=0,
                  old_buffer=None):
        """One push_back of a new Person2, made first (by make_unique at
        object_at, for owning pointers) then stored; into a new buffer when
        the old one is full, the old one given back once the elements have
        moved over."""
        source = f"{RT}:14"
        if not self.by_value:
            self.new(object_at, PERSON_SIZE, source,
                     ["std::make_unique<Person2, Person2>(Person2&&)"])
            self.objects[object_at] = person(object_at, name, age)
        if buffer:
            element = "Person2" if self.by_value else \
                "std::unique_ptr<Person2>"
            # The library functions between our line and operator new, as
            # GCC's libstdc++ names them: push_back reallocates.
            growing = [
                f"std::vector<{element}>::push_back({element}&&)",
                f"{element}& std::vector<{element}>::emplace_back<{element}>"
                f"({element}&&)",
                f"void std::vector<{element}>::_M_realloc_insert<{element}>"
                f"(__gnu_cxx::__normal_iterator<{element}*, "
                f"std::vector<{element}> >, {element}&&)"]
            self.new(buffer, size, source, growing + [
                f"std::_Vector_base<{element}>::_M_allocate(unsigned long)"])
            if old_buffer:
                self.delete(old_buffer, source, growing + [
                    f"std::_Vector_base<{element}>::_M_deallocate("
                    f"{element}*, unsigned long)"])
            self.buffer, self.capacity = buffer, self.capacity * 2 or 1
        self.held.append((name, age) if self.by_value else object_at)

    def facts(self, end=True):
        self.in_main = True
        self.at("main")
        self.p = person(P, "Charlie", 28)
        self.call("storePerson", f"{MAIN}:9", argument=P,
                  returns="Person2*", parameters=[{
                      "name": "p", "scope": "storePerson",
                      "declared": f"{RT}:6", "type": "Person2*",
                      "location": "register", "register": "rdi",
                      "argument": True, "value": looking(P)}])
        # As an optimizer leaves it: storedP is kept (in a register) only
        # for the instructions that use it.
        self.returned("storePerson", f"{MAIN}:9", value=P,
                      returns="Person2*")
        if self.stored_p_in_use:
            self.stored_p = P
            self.at("visible", f"{MAIN}:10", names=["storedP"])
            self.stored_p = None
        # The line's text: operator+ grows a temporary std::string.
        self.new(TEXT, 61, f"{MAIN}:10", [
            "std::__cxx11::basic_string<char> std::operator+<char>(char "
            "const*, std::__cxx11::basic_string<char>&&)",
            "std::__cxx11::basic_string<char>::_M_create(unsigned long&, "
            "unsigned long)"])
        self.call("writeLine", f"{MAIN}:10", returns="long")
        self.returned("writeLine", f"{MAIN}:10", value=37, returns="long")
        self.delete(TEXT, f"{MAIN}:10")
        self.call("addToGlobal", f"{MAIN}:12")
        if self.new_before_bob:
            self.new(self.bob, PERSON_SIZE, f"{RT}:9")
            self.delete(self.bob, f"{RT}:9")
        if self.leaked_new:
            self.new(LEAKED, PERSON_SIZE, f"{RT}:9")
        self.new(self.bob, PERSON_SIZE, f"{RT}:9",
                 ["std::make_unique<Person2, Person2>(Person2&&)"])
        self.objects[self.bob] = person(self.bob, "Bob", 30)
        self.global_person = self.bob
        self.returned("addToGlobal", f"{MAIN}:12")
        self.call("addToGlobalSlice", f"{MAIN}:15")
        element = PERSON_SIZE if self.by_value else 8
        self.push_back("Person0", 20, PERSON0, BUFFER, element)
        self.push_back("Person1", 21, PERSON1, BUFFER2, 2 * element,
                       old_buffer=BUFFER)
        self.returned("addToGlobalSlice", f"{MAIN}:15")
        self.in_main = False
        self.at("main returned", f"{MAIN}:18")
        # The exit handlers: the vector's destructor, then globalPerson's.
        owned = [] if self.by_value else list(self.held)
        for address in owned + [self.buffer, self.bob]:
            if address not in self.never_given_back:
                self.delete(address)
        if end:
            self.at("end")
        self.moments.append({"at": "exit", "source": None, "status": 0})
        allocations = [{"op": m["at"], "address": m["address"],
                        **({"size": m["size"]} if m["at"] == "new" else {})}
                       for m in self.moments if m["at"] in ("new", "delete")]
        return {
            "platform": "linux", "program": "/p/reference_transfer",
            "output": "引用传递：{Name:Charlie Age:28}\n",
            "sections": [dict(BSS)], "allocations": allocations,
            "exit_status": 0,
            "declared": {"main": f"{MAIN}:7", "globalPerson": f"{RT}:3",
                         "globalPersonSlice": f"{RT}:4"},
            "functions": ["addToGlobal", "addToGlobalSlice", "main",
                          "storePerson", "writeLine"],
            "written_before_main": self.written_before_main,
            "aggregates": {"p": {"members": ["Name", "Age"],
                                 "line": 'Person2 p{"Charlie", 28};'}},
            "moments": self.moments}


def os_view(address):
    if FRAME["low"] <= address < FRAME["high"]:
        return STACK
    if BSS["start"] <= address < BSS["end"]:
        return IMAGE
    return HEAP


def states(facts):
    """Every state of the facts: each moment's, and each delete's after."""
    for moment in facts["moments"]:
        for key in ("state", "after"):
            if moment.get(key):
                yield moment[key]


def relocated(facts, old, new):
    """The facts as if the debugger had read at new what is at old: every
    node, heap key and OS view of old, and main's arguments and returned
    values equal to old. The blocks operator new handed out stay put."""
    def move(node):
        if isinstance(node, dict):
            return {k: move(v) for k, v in node.items()}
        if isinstance(node, list):
            return [move(v) for v in node]
        return new if node == old and not isinstance(node, bool) else node

    for state in states(facts):
        state["roots"] = move(state["roots"])
        state["heap"] = {(f"{new:#x} {key.split(' ', 1)[1]}"
                          if int(key.split()[0], 16) == old else key):
                         move(node) for key, node in state["heap"].items()}
        if f"{old:#x}" in state["os"]:
            state["os"][f"{new:#x}"] = state["os"].pop(f"{old:#x}")
    for moment in facts["moments"]:
        if moment["at"] in ("call", "return"):
            for key in ("argument", "value"):
                if moment.get(key) == old:
                    moment[key] = new
    return facts


def run_report(facts):
    """where/report.py on these facts: its result and the report it wrote,
    if any."""
    with tempfile.TemporaryDirectory() as folder:
        facts_path = os.path.join(folder, "facts.json")
        report_path = os.path.join(folder, "report.json")
        with open(facts_path, "w") as f:
            json.dump(facts, f)
        result = subprocess.run(
            [sys.executable, SCRIPT, facts_path, "--json", report_path],
            capture_output=True, text=True, timeout=60)
        report = None
        if os.path.exists(report_path):
            with open(report_path) as f:
                report = json.load(f)
    return result, report
