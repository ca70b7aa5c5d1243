"""gdb script behind tools/where-records-live: runs the optimized program
from its start to the end of the process and writes down, as JSON, the facts
that decide where each record lies and what happens to it. It decides
nothing itself: where/report.py and where/story.py read the facts and draw
the conclusions, the same way for every platform.

The facts:
- the executable's own writable sections, from its section table;
- every block that the program's allocation functions (operator new and
  operator delete) handed out and took back, in order;
- at each of the table's three stops (after each stage), main's frame (its
  stack pointer and frame address), the things to place (records, stores,
  the sequence's storage) with their values, and the operating system's own
  view of each of their addresses;
- during the third stage, the sequence's state at each allocation, so that
  every growth of its storage can be followed;
- the moments of the whole run: main's first instruction, each call from
  main to one of our functions and its return, each operator new and
  operator delete, main's return and the process's end, and each place in
  main where the debug information keeps storedP in a register; each with
  the line of our code that led there and the state then (the stores, p,
  storedP as the debugger reads it in main's frame, every block that may
  hold a record, main's frame, the OS's view);
- where main, p, storedP and the stores are declared.

Run by tools/where-records-live, as
  gdb -batch -nx -x THIS PROGRAM
with WHERE_RECORDS_PLATFORM (linux or windows), WHERE_RECORDS_FACTS (the
file to write), WHERE_RECORDS_OUTPUT (where the program's standard output
goes) and, for windows, WHERE_RECORDS_REMOTE (the gdbserver's address) in the
environment. File names reach the script as data only.
"""

import json
import os
import re
import shlex
import subprocess
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import typed  # noqa: E402 (found beside this script)

STAGES = ["storePerson", "addToGlobal", "addToGlobalSlice"]
# Our functions that main calls: each call is a moment of the story.
CALLS = [*STAGES, "writeLine"]
# Where the process ends once the exit handlers have run: glibc's _exit,
# and on Windows the system call that msvcrt's exit ends in.
PROCESS_END = {"linux": ["_exit"], "windows": ["ExitProcess"]}
# LLVM's addr2line follows inlined calls in what Clang writes as well as GCC,
# for ELF and PE alike; binutils' loses them in Clang's DWARF 5.
ADDR2LINE = "llvm-addr2line"
# Our own sources, as the build names them (-ffile-prefix-map makes the
# paths relative to the source folder).
OUR_SOURCES = "escape/"
SOURCES_ROOT = os.environ.get("WHERE_RECORDS_SOURCES") or os.getcwd()
PLATFORM = os.environ["WHERE_RECORDS_PLATFORM"]
# The first argument of a call, at the callee's first instruction.
FIRST_ARGUMENT = {"linux": "$rdi", "windows": "$rcx"}[PLATFORM]
# libstdc++'s layouts, the same on both platforms. Debug information for
# std::unique_ptr and std::vector is not always there (mingw-w64 with LTO
# drops their members), so they are read from memory: a unique_ptr with the
# default deleter is one pointer, a vector three (start, finish, end of
# storage).
POINTER_SIZE = 8


class Failure(Exception):
    pass


def read_pointer(address):
    data = bytes(gdb.selected_inferior().read_memory(address, POINTER_SIZE))
    return int.from_bytes(data, "little")


def read_person(address, live=None):
    """A Person2's fields, read through its debug type. The name is read
    through libstdc++'s string layout, as its own gdb printers do: from
    inside the string where it is short, else from its own heap block, and
    only while that block is live (live: the blocks that are, or None where
    the record is known to be whole)."""
    record = gdb.parse_and_eval(f"*(Person2*){address:#x}")
    name = record["Name"]
    length = int(name["_M_string_length"])
    data = int(name["_M_dataplus"]["_M_p"])
    inside = data == address + 2 * POINTER_SIZE
    if live is not None and not inside and not any(
            start <= data and data + length <= start + size
            for start, size in live.items()):
        return None
    text = bytes(gdb.selected_inferior().read_memory(data, length))
    return {"Name": text.decode("utf-8", "replace"), "Age": int(record["Age"])}


def name_characters(address):
    """Where the record's name keeps its characters: None where they are
    inside the string, else their heap block's address."""
    name = gdb.parse_and_eval(f"*(Person2*){address:#x}")["Name"]
    data = int(name["_M_dataplus"]["_M_p"])
    return None if data == address + 2 * POINTER_SIZE else data


def readable_person(address, live):
    """The Person2 at address, or None where the block does not hold one
    (not made yet, or already destroyed)."""
    try:
        record = gdb.parse_and_eval(f"*(Person2*){address:#x}")
        name = record["Name"]
        length = int(name["_M_string_length"])
        if length > 4096:
            return None
        return read_person(address, live)
    except gdb.error:
        return None


def readable_sequence(address):
    """The sequence's state, or None where its three pointers do not make
    one (after its destructor has run, they may point anywhere)."""
    try:
        start, finish, end = (read_pointer(address + i * POINTER_SIZE)
                              for i in range(3))
        if not start <= finish <= end or end - start > 4096 * POINTER_SIZE:
            return None
        return sequence_state(address)
    except gdb.error:
        return None


def code_addresses():
    """The code addresses of the stack, newest first: where the program
    stopped, then each caller's call instruction (a return address less
    one), one per real frame; inlined frames are found from these by
    addr2line."""
    found = []
    frame = gdb.newest_frame()
    while frame is not None and len(found) < 24:
        if frame.type() != gdb.INLINE_FRAME:
            found.append(frame.pc() - (1 if found else 0))
            if frame.name() == "main":
                break
        frame = frame.older()
    return found


def source_lines(program, addresses):
    """For each code address, its chain of (function, "file:line") from the
    innermost inlined function out, as addr2line reads the debug
    information. Our own files are named as the build names them
    (escape/...); the compiler's build folder is left off."""
    if not addresses:
        return {}
    tool = ADDR2LINE
    answer = subprocess.run(
        [tool, "-a", "-i", "-f", "-C", "-e", program],
        input="".join(f"{a:#x}\n" for a in addresses), capture_output=True,
        text=True, check=True).stdout.splitlines()
    chains, current = {}, None
    lines = iter(answer)
    for line in lines:
        if re.fullmatch(r"0x[0-9a-f]+", line):
            current = chains.setdefault(int(line, 16), [])
            continue
        place = next(lines).split(" (discriminator")[0]
        at = place.rfind("/" + OUR_SOURCES)
        if at >= 0:
            place = place[at + 1:]
        current.append((line, place))
    return chains


def first_of_ours(chains, addresses, skipping=None):
    """The innermost line of our own sources along the addresses' chains,
    as (source, function), or (None, None); lines inside the function
    named skipping are passed over."""
    for address in addresses:
        for function, place in chains.get(address, []):
            if skipping and function.startswith(skipping + "("):
                continue
            if place.startswith(OUR_SOURCES) and not place.endswith(":0"):
                return place, function
    return None, None


def symbol_address(name):
    return int(gdb.parse_and_eval(f"(long long)&{name}"))


def sequence_state(sequence):
    start, finish, end = (read_pointer(sequence + i * POINTER_SIZE)
                          for i in range(3))
    records = [read_pointer(start + i * POINTER_SIZE)
               for i in range((finish - start) // POINTER_SIZE)]
    return {"storage": start, "length": len(records),
            "capacity": (end - start) // POINTER_SIZE, "records": records}


def our_files():
    """Our source files, by the names the build gives them, with their
    lines."""
    found = {}
    top = os.path.join(SOURCES_ROOT, OUR_SOURCES)
    for folder, _, names in os.walk(top):
        for name in sorted(names):
            if name.endswith((".cpp", ".hpp", ".h", ".cc")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    found[os.path.relpath(path, SOURCES_ROOT)] = \
                        f.read().splitlines()
    return found


def declared_in(files, name, line, file=None):
    """Where name is declared, as "file:line", when the debug information
    says line N: with link-time optimization the debugger names the file
    "<artificial>" but keeps the line, so the file is the one of ours whose
    line N names it."""
    plain = name.split("::")[-1]
    candidates = [file] if file in files else sorted(files)
    for candidate in candidates:
        text = files[candidate]
        if 0 < line <= len(text) and re.search(
                rf"\b{re.escape(plain)}\b", text[line - 1]):
            return f"{candidate}:{line}"
    return None


def listed(command):
    """(file, line, declaration) for each entry of gdb's "info variables"
    or "info functions"."""
    file = None
    for line in gdb.execute(command, to_string=True).splitlines():
        if line.startswith("File "):
            file = line[5:].rstrip(":")
            continue
        match = re.match(r"^(\d+):\s+(.*);$", line)
        if match and file is not None:
            yield file, int(match.group(1)), match.group(2)


def of_the_library(name):
    return name.startswith(("std::", "__", "_")) or "::__" in name


def namespace_variables(files):
    """Every variable declared at namespace scope in our sources, as
    (name, symbol, "file:line")."""
    found = {}
    for file, line, declaration in listed("info variables -n"):
        declaration = re.sub(r"(\[\d*\]|\[abi:\w+\])+$", "",
                             declaration.strip())
        match = re.search(r"((?:\(anonymous namespace\)::)?[\w:]+)$",
                          declaration)
        if not match:
            continue
        name = match.group(1)
        if of_the_library(name) or name in found:
            continue
        where = declared_in(files, name, line, file)
        if where is None:
            continue
        symbol = gdb.lookup_global_symbol(name) or \
            gdb.lookup_static_symbol(name)
        if symbol is not None:
            found[name] = (symbol, where)
    return [(name, symbol, where) for name, (symbol, where)
            in found.items()]


def our_functions(files):
    """The functions defined in our sources, main among them, by name."""
    found = {}
    for file, line, declaration in listed("info functions -n"):
        match = re.search(r"(?:^|[\s*&])([A-Za-z_]\w*)(?:\[abi:\w+\])?\(",
                          declaration)
        if not match or of_the_library(match.group(1)):
            continue
        name = match.group(1)
        where = declared_in(files, name, line, file)
        if where is not None and not name.startswith("operator"):
            found.setdefault(name, where)
    return found


def writable_sections():
    """The executable's sections that hold its static data: allocated,
    writable, and not the thread-local templates."""
    text = gdb.execute("maint info sections", to_string=True)
    found = []
    for match in re.finditer(
            r"^\s*\[\d+\]\s+0x([0-9a-f]+)->0x([0-9a-f]+) at 0x[0-9a-f]+: "
            r"(\S+)\s+(.*)$", text, re.MULTILINE):
        start, end, name, flags = match.groups()
        flags = flags.split()
        if ("ALLOC" in flags and "READONLY" not in flags
                and "CODE" not in flags and "THREAD_LOCAL" not in flags
                and name not in (".tdata", ".tbss")):
            found.append({"name": name, "start": int(start, 16),
                          "end": int(end, 16)})
    if not found:
        raise Failure("the executable's section table shows no writable "
                      "section")
    return found


def allocation_functions():
    """Entry addresses of the program's own operator new and operator
    delete, the functions through which every record and every block of
    the sequence's storage is made and given back, each with "new" or
    "delete"."""
    names = re.compile(
        r"^(0x[0-9a-f]+)\s+(operator (new|delete)\("
        r"(?:unsigned long(?: long)?|void\*(?:, unsigned long(?: long)?)?)"
        r"\))$")
    found = {}
    for command in ("info functions operator new",
                    "info functions operator delete"):
        for line in gdb.execute(command, to_string=True).splitlines():
            match = names.match(line.strip())
            if match:
                found[int(match.group(1), 16)] = match.group(3)
    if "new" not in found.values():
        raise Failure("the program has no operator new to watch")
    return found


def stored_p_ranges():
    """The code ranges of main where the debug information keeps storedP in
    a register, as (first address, register); none where it names none."""
    text = gdb.execute("info scope main", to_string=True)
    found = re.search(r"^Symbol storedP is (.*?)(?=^Symbol |\Z)", text,
                      re.MULTILINE | re.DOTALL)
    if not found:
        return []
    return [(int(low, 16), register) for low, register in re.findall(
        r"Range (0x[0-9a-f]+)-0x[0-9a-f]+: a variable in \$(\w+)",
        found.group(1))]


# The stores the story draws, and the shapes it draws them in; "?" stands
# for an element type that the debug information does not name (mingw-w64's
# link-time optimization keeps a template's name, not its arguments).
DRAWN = {"globalPerson": {"unique_ptr", "pointer", "unique_ptr ?"},
         "globalPersonSlice": {"vector of unique_ptr", "vector ?"}}
DRAWN_WORDS = ("globalPerson as a std::unique_ptr<Person2> (or a raw "
               "Person2*) and globalPersonSlice as a "
               "std::vector<std::unique_ptr<Person2>>")


def drawn_shape(gdb_type):
    """A store's shape as DRAWN names it."""
    kind = typed.kind(gdb_type)
    if kind in ("unique_ptr", "vector"):
        inner = typed.argument(gdb_type)
        if inner is None:
            return f"{kind} ?"
        if kind == "vector":
            return "vector of " + str(typed.kind(inner))
    return kind


class LinuxView:
    """The kernel's view: the mapping in /proc/<pid>/maps that holds an
    address."""

    # Reading the maps costs no call in the process.
    cheap = True

    def __init__(self, program):
        self.program = os.path.realpath(program)

    def views(self, addresses):
        pid = gdb.selected_inferior().pid
        with open(f"/proc/{pid}/maps") as maps:
            lines = maps.readlines()
        return {f"{a:#x}": self.at(a, lines) for a in addresses}

    def at(self, address, lines=None):
        if lines is None:
            pid = gdb.selected_inferior().pid
            with open(f"/proc/{pid}/maps") as maps:
                lines = maps.readlines()
        for line in lines:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                break
        else:
            return {"kind": "unmapped", "writable": False, "text": ""}
        perms = fields[1]
        path = fields[5].strip() if len(fields) > 5 else ""
        if path == "[stack]":
            kind = "stack"
        elif path == "[heap]":
            kind = "heap"
        elif path == self.program:
            kind = "image"
            path = os.path.relpath(path)
        elif path == "":
            kind = "anonymous"
        else:
            kind = "file"
        return {"kind": kind, "writable": "w" in perms,
                "text": f"{start:x}-{end:x} {perms} {path}".rstrip()}


class WindowsView:
    """Windows' view, asked of the process itself: VirtualQuery for the
    region, the thread's stack bounds from its TIB, msvcrt's heap handle."""

    MEM_COMMIT, MEM_FREE = 0x1000, 0x10000
    TYPES = {0x1000000: "MEM_IMAGE", 0x40000: "MEM_MAPPED",
             0x20000: "MEM_PRIVATE"}
    PROTECTIONS = {0x01: "PAGE_NOACCESS", 0x02: "PAGE_READONLY",
                   0x04: "PAGE_READWRITE", 0x08: "PAGE_WRITECOPY",
                   0x10: "PAGE_EXECUTE", 0x20: "PAGE_EXECUTE_READ",
                   0x40: "PAGE_EXECUTE_READWRITE",
                   0x80: "PAGE_EXECUTE_WRITECOPY"}
    WRITABLE = {0x04, 0x08, 0x40, 0x80}
    INFO_SIZE = 48  # MEMORY_BASIC_INFORMATION on x64
    cheap = False

    def __init__(self):
        tib = gdb.parse_and_eval("*$_tlb")
        self.stack_low = int(tib["current_bottom_of_stack"])
        self.stack_high = int(tib["current_top_of_stack"])
        self.heap = int(gdb.parse_and_eval(
            "((long long (*)(void))_get_heap_handle)()"))
        # The executable is the image that holds main's code.
        self.image_base = self.query(symbol_address("main"))[1]

    def views(self, addresses):
        return {f"{a:#x}": self.at(a) for a in addresses}

    def query(self, address):
        """VirtualQuery's MEMORY_BASIC_INFORMATION for address, as (base,
        allocation base, region size, state, protection, type), or None."""
        # The answer needs a buffer in the process. Stack far below the
        # current frame is committed and unused, so nothing of the
        # program's changes.
        buffer = int(gdb.parse_and_eval("$sp")) - 0x10000
        if buffer < self.stack_low:
            raise Failure("no room on the stack for VirtualQuery's answer")
        size = int(gdb.parse_and_eval(
            "((unsigned long long (*)(void *, void *, unsigned long long))"
            f"VirtualQuery)((void *){address:#x}, (void *){buffer:#x}, "
            f"{self.INFO_SIZE})"))
        if size != self.INFO_SIZE:
            return None
        info = bytes(gdb.selected_inferior().read_memory(buffer,
                                                         self.INFO_SIZE))
        number = lambda at, size: int.from_bytes(info[at:at + size], "little")
        return (number(0, 8), number(8, 8), number(24, 8), number(32, 4),
                number(36, 4), number(40, 4))

    def at(self, address):
        answer = self.query(address)
        if answer is None:
            return {"kind": "unmapped", "writable": False, "text": ""}
        base, allocation_base, region_size, state, protect, kind = answer
        if state != self.MEM_COMMIT:
            return {"kind": "unmapped", "writable": False,
                    "text": f"{base:x}-{base + region_size:x} "
                            + ("MEM_FREE" if state == self.MEM_FREE
                               else "MEM_RESERVE")}
        type_name = self.TYPES.get(kind, hex(kind))
        if kind == 0x1000000:
            name = "image" if allocation_base == self.image_base else "file"
        elif kind == 0x20000 and self.stack_low <= address < self.stack_high:
            name = "stack"
        elif kind == 0x20000 and allocation_base == self.heap:
            name = "heap"
        elif kind == 0x20000:
            name = "anonymous"
        else:
            name = "file"
        return {"kind": name, "writable": protect in self.WRITABLE,
                "text": f"{base:x}-{base + region_size:x} "
                        f"{self.PROTECTIONS.get(protect, hex(protect))} "
                        f"{type_name}, allocation base {allocation_base:x}"}


class Run:
    """Follows the run from the process's start to its end. Every stop of
    the debugger is a moment: main's first instruction, a call from main to
    one of our functions and its return, each operator new and operator
    delete, main's return and the process's end. Each moment keeps the
    state of the stores, of p and of every block that could be a record, as
    it was at that moment."""

    def __init__(self, program):
        self.program = program
        self.entries = {}
        self.allocations = []
        self.moments = []
        self.sequence = None
        self.sequence_states = []
        self.noting_sequence = False
        self.view = None
        self.asked = set()
        self.live = {}
        self.stores = {}
        self.person_size = 0
        self.p = None
        self.main_entry = None
        self.main_return = None
        self.main_running = False
        self.returns = {}
        self.ends = set()
        self.stops = []
        self.stored_p = None
        self.main_rets = set()
        self.main_ret = None
        self.declared = {}

    def start(self):
        gdb.execute("set pagination off")
        gdb.execute("set confirm off")
        if PLATFORM == "linux":
            # The run gets the address randomization that any run gets.
            gdb.execute("set disable-randomization off")
            # The program's own output goes to a file, quoted for the shell
            # that starts it.
            output = shlex.quote(os.environ["WHERE_RECORDS_OUTPUT"])
            gdb.execute(f"starti > {output}", to_string=True)
        else:
            gdb.execute(f"target remote {os.environ['WHERE_RECORDS_REMOTE']}",
                        to_string=True)
        self.check_shape()
        # A function inlined into main (Clang inlines writeLine) stops
        # with main as the frame, so a call is told by its breakpoint.
        self.calls = {gdb.Breakpoint(function, internal=True): function
                      for function in CALLS}
        self.hit = []
        gdb.events.stop.connect(self.stopped)
        self.main_entry = symbol_address("main")
        gdb.Breakpoint(f"*{self.main_entry:#x}", internal=True)
        # main's own return instructions, for the line it returns from.
        listing = gdb.execute(f"disassemble {self.main_entry:#x}",
                              to_string=True)
        for match in re.finditer(r"^\s+(0x[0-9a-f]+) <\+\d+>:\s+retq?\b",
                                 listing, re.MULTILINE):
            self.main_rets.add(int(match.group(1), 16))
            gdb.Breakpoint(f"*{match.group(1)}", internal=True)
        for name in ("main", "globalPerson", "globalPersonSlice"):
            # With link-time optimization the stores may become statics.
            self.declare(name, gdb.lookup_global_symbol(name)
                         or gdb.lookup_static_symbol(name))
        for name in PROCESS_END[PLATFORM]:
            try:
                address = symbol_address(name)
            except gdb.error:
                continue
            self.ends.add(address)
            gdb.Breakpoint(f"*{address:#x}", internal=True)
        if not self.ends:
            raise Failure("none of " + ", ".join(PROCESS_END[PLATFORM])
                          + " is known, so the process's end cannot be "
                          "watched")
        self.entries = allocation_functions()
        self.watches = [gdb.Breakpoint(f"*{address:#x}", internal=True)
                        for address in self.entries]
        self.stores = {name: symbol_address(name)
                       for name in ("globalPerson", "globalPersonSlice")}
        # Where the debug information keeps storedP in a register only for a
        # few instructions, a moment at each such place lets it be seen.
        self.stored_p_starts = {}
        for low, register in stored_p_ranges():
            self.stored_p_starts[low] = register
            gdb.Breakpoint(f"*{low:#x}", internal=True)
        self.person_size = int(gdb.parse_and_eval("sizeof(Person2)"))

    def check_shape(self):
        """Refuses, in one line, a program whose variables this report
        cannot follow or draw, before anything runs: every namespace-scope
        variable of ours must be of a type that is followed, and the two
        stores must be the ones the story draws."""
        files = our_files()
        declarations = typed.Declarations(files)
        found = {}
        for name, symbol, where in namespace_variables(files):
            typed.check(symbol.type, where, declarations)
            found[name] = (symbol, where)
        main = gdb.lookup_global_symbol("main")
        if main is not None:
            block = gdb.block_for_pc(int(main.value().address))
            for symbol in block:
                if symbol.is_variable or symbol.is_argument:
                    where = declared_in(files, symbol.name, symbol.line) \
                        or f"main: {symbol.name}"
                    typed.check(symbol.type, where, declarations)
        for name, shapes in DRAWN.items():
            if name not in found:
                raise typed.NotFollowed(
                    f"the program has no namespace-scope variable {name}: "
                    f"this report draws {DRAWN_WORDS}")
            symbol, where = found[name]
            if drawn_shape(symbol.type) not in shapes:
                raise typed.NotFollowed(
                    f"{where}: {typed.spelled(symbol.type)} {name} is not "
                    f"drawn yet: this report draws {DRAWN_WORDS}")
        for name, (symbol, where) in found.items():
            if name not in DRAWN and typed.kind(symbol.type) not in (
                    "function pointer", "scalar"):
                raise typed.NotFollowed(
                    f"{where}: {typed.spelled(symbol.type)} {name} is not "
                    f"drawn yet: this report draws {DRAWN_WORDS}")

    def exited(self):
        return gdb.selected_inferior().pid == 0

    def observe(self):
        self.start()
        while True:
            gdb.execute("continue", to_string=True)
            if self.exited():
                break
            pc = int(gdb.parse_and_eval("$pc"))
            if pc in self.entries:
                self.on_allocation(self.entries[pc])
            elif pc == self.main_entry:
                self.on_main()
            elif pc in self.returns:
                self.on_return(pc)
            elif pc in self.main_rets:
                self.main_ret = code_addresses()[0]
            elif pc == self.main_return:
                self.main_running = False
                self.moment("main returned", main_level=True)
            elif pc in self.ends:
                self.moment("end", main_level=True)
            elif pc in self.stored_p_starts:
                if self.main_running and self.stored_p is not None:
                    self.moment("storedP", main_level=True)
            elif any(b in self.calls for b in self.hit):
                self.on_call(next(self.calls[b] for b in self.hit
                                  if b in self.calls))
            else:
                raise Failure("the program stopped where nothing was "
                              f"watched, in {gdb.selected_frame().name()}")
        for number, function in enumerate(STAGES[len(self.stops):],
                                          len(self.stops) + 1):
            raise Failure(f"the program ended before stop {number} "
                          f"(after {function})")
        exit_code = gdb.parse_and_eval("$_exitcode")
        status = (None if exit_code.type.code == gdb.TYPE_CODE_VOID
                  else int(exit_code))
        self.moments.append({"at": "exit", "status": status})
        self.resolve_sources()
        with open(os.environ["WHERE_RECORDS_OUTPUT"], "rb") as f:
            output = f.read().decode("utf-8", "replace")
        return {"platform": PLATFORM, "program": self.program,
                "output": output,
                "sections": writable_sections(),
                "allocations": self.allocations,
                "sequence_states": self.sequence_states,
                "stops": self.stops, "exit_status": status,
                "stores": self.stores, "person_size": self.person_size,
                "declared": self.declared,
                "moments": self.moments}

    # What happens at each kind of stop.

    def on_main(self):
        if self.view is None:
            self.view = (LinuxView(self.program) if PLATFORM == "linux"
                         else WindowsView())
        # At main's first instruction its return address is on top of the
        # stack.
        self.main_return = read_pointer(int(gdb.parse_and_eval("$sp")))
        gdb.Breakpoint(f"*{self.main_return:#x}", internal=True)
        self.main_running = True
        self.moment("main", main_level=True)

    def stopped(self, event):
        self.hit = list(getattr(event, "breakpoints", []))

    def on_call(self, function):
        frame = gdb.selected_frame()
        inlined = frame.name() != function or \
            frame.type() == gdb.INLINE_FRAME
        caller = frame if frame.name() != function else frame.older()
        while caller is not None and caller.name() != "main" and \
                caller.type() == gdb.INLINE_FRAME:
            caller = caller.older()
        if caller is None or caller.name() != "main":
            # Called from somewhere else than main: not a step of main's.
            return
        extra = {"function": function}
        if inlined:
            extra["inlined"] = True
        if function == "storePerson":
            self.p = int(gdb.parse_and_eval(
                f"(unsigned long long){FIRST_ARGUMENT}"))
            extra["argument"] = self.p
            block = caller.block()
            while block is not None:
                for symbol in block:
                    if symbol.name in ("p", "storedP"):
                        self.declare(symbol.name, symbol)
                if block.function is not None and \
                        block.function.name == "main":
                    break
                block = block.superblock
        if not inlined:
            back = frame.older().pc()
            self.returns[back] = (function, gdb.Breakpoint(
                f"*{back:#x}", internal=True))
        if function == "addToGlobalSlice":
            # The sequence is followed through the third stage, as the
            # growths of its storage are read from these states.
            self.sequence = self.stores["globalPersonSlice"]
            self.noting_sequence = True
            self.note_sequence()
        self.moment("call", main_level=True, **extra)

    def on_return(self, pc):
        function, breakpoint = self.returns.pop(pc)
        breakpoint.delete()
        value = int(gdb.parse_and_eval("(unsigned long long)$rax"))
        if function in STAGES:
            self.stage_stop(function, value)
        if function == "addToGlobalSlice":
            self.noting_sequence = False
        self.moment("return", main_level=True, function=function,
                    value=value)

    def on_allocation(self, kind):
        argument = int(gdb.parse_and_eval(
            f"(unsigned long long){FIRST_ARGUMENT}"))
        if kind == "delete" and not argument:
            return
        stack = code_addresses()
        # A block being given back is not read: what it held has been
        # destroyed.
        state = self.snapshot(main_level=False,
                              dying=argument if kind == "delete" else None)
        if kind == "new":
            self.finish()
            address = int(gdb.parse_and_eval("(unsigned long long)$rax"))
            self.allocations.append({"op": "new", "address": address,
                                     "size": argument})
            self.live[address] = argument
            # A growth moves the entries and releases the old storage before
            # the sequence points at the new one; between those steps the
            # sequence holds moved-from entries, so it is noted only here.
            if self.noting_sequence:
                self.note_sequence()
            self.moments.append({"at": "new", "stack": stack,
                                 "address": address, "size": argument,
                                 "state": state})
        else:
            self.allocations.append({"op": "delete", "address": argument})
            self.live.pop(argument, None)
            self.finish()
            # The record in the block was destroyed before operator delete
            # was called; once it returns, the block is gone too.
            self.moments.append({"at": "delete", "stack": stack,
                                 "address": argument, "state": state,
                                 "after": self.snapshot(main_level=False)})

    def finish(self):
        """Runs to the allocation function's return. Its own calls of the
        other allocation functions (a sized delete calling the plain one)
        are part of it, so they are not watched meanwhile."""
        for watch in self.watches:
            watch.enabled = False
        try:
            gdb.execute("finish", to_string=True)
        finally:
            for watch in self.watches:
                watch.enabled = True

    # The state at a moment.

    def moment(self, at, main_level, **extra):
        self.moments.append({"at": at, "stack": code_addresses(), **extra,
                             "state": self.snapshot(main_level)})

    def declare(self, name, symbol):
        """Where name is declared, as "file:line". With link-time
        optimization the debugger names the file "<artificial>" but keeps
        the line, so the file is the one of ours whose line that is and
        names it."""
        if symbol is None or symbol.symtab is None or not symbol.line:
            return
        files = [symbol.symtab.filename]
        if not files[0].startswith(OUR_SOURCES):
            files = sorted({OUR_SOURCES + path for path in re.findall(
                "/" + re.escape(OUR_SOURCES) + r"([^\s,]+\.[ch]pp)",
                gdb.execute("info sources", to_string=True))})
        for file in files:
            try:
                with open(file, encoding="utf-8") as f:
                    text = f.read().splitlines()
            except OSError:
                continue
            if symbol.line <= len(text) and re.search(
                    rf"\b{re.escape(name)}\b", text[symbol.line - 1]):
                self.declared[name] = f"{file}:{symbol.line}"
                return

    def resolve_sources(self):
        """Each moment's line of our code: for a call, where main calls; for
        a return, the call it returns from; inside the runtime, the nearest
        line of ours that called it; for main's return, the line it returns
        from."""
        searched = []
        for moment in self.moments:
            stack = moment.pop("stack", [])
            if moment["at"] == "return":
                stack = [stack[0] - 1, *stack[1:]]
            elif moment["at"] in ("call", "new", "delete"):
                # Where the function was called from; an inlined call is
                # already there.
                stack = stack if moment.get("inlined") else stack[1:]
            elif moment["at"] == "storedP":
                # main itself is where the program stopped.
                stack = stack[:1]
            elif moment["at"] == "main returned":
                stack = [self.main_ret] if self.main_ret else []
            else:
                stack = []
            searched.append(stack)
        chains = source_lines(self.program,
                              sorted({a for s in searched for a in s}))
        # Read at the running image's addresses: the image must be where
        # its file says, or every line would be wrong.
        if not any(f == "main" for f, _ in
                   source_lines(self.program, [self.main_entry])
                   .get(self.main_entry, [])):
            raise Failure("the program's image was moved from its file's "
                          "addresses, so its lines cannot be read")
        for moment, stack in zip(self.moments, searched):
            # An inlined call's own lines are not where it was called.
            moment["source"], moment["function_of_ours"] = first_of_ours(
                chains, stack, moment.get("function") if moment.get(
                    "inlined") else None)
            if moment["at"] in ("new", "delete"):
                moment["calls"] = library_calls(chains, stack)

    def snapshot(self, main_level, dying=None):
        global_person = self.stores["globalPerson"]
        state = {"globalPerson": read_pointer(global_person),
                 "globalPersonSlice": readable_sequence(
                     self.stores["globalPersonSlice"]),
                 "frame": self.main_frame() if self.main_running else None,
                 "records": {}, "characters": {}, "os": {}}
        candidates = [a for a, size in self.live.items()
                      if size == self.person_size and a != dying]
        if self.p is not None and self.main_running:
            candidates.append(self.p)
        if self.stored_p is not None and self.main_running:
            state["storedP"] = self.read_stored_p()
        for address in candidates:
            value = readable_person(address, {
                a: size for a, size in self.live.items() if a != dying})
            state["records"][f"{address:#x}"] = value
            if value is not None:
                state["characters"][f"{address:#x}"] = \
                    name_characters(address)
        if self.view is not None:
            sequence = state["globalPersonSlice"]
            addresses = [*self.stores.values(), *candidates]
            if sequence and sequence["storage"]:
                addresses.append(sequence["storage"])
            # Asking Windows costs a call in the process; there an address
            # is asked about at main's own moments and when it first shows.
            if not (main_level or self.view.cheap):
                addresses = [a for a in addresses if a not in self.asked]
            self.asked.update(addresses)
            state["os"] = self.view.views(addresses)
        gdb.newest_frame().select()
        return state

    def read_stored_p(self):
        """storedP as the debugger reads it in main's frame at this moment:
        its value and the register that holds it, or no value where the
        optimizer keeps it nowhere (optimized out)."""
        frame = gdb.newest_frame()
        while frame is not None and frame.name() != "main":
            frame = frame.older()
        if frame is None:
            raise Failure("main's frame is not on the stack")
        frame.select()
        try:
            value = frame.read_var("storedP")
            if value.is_optimized_out:
                return {"value": None, "register": None}
            number = int(value.cast(gdb.lookup_type("long long")))
            return {"value": number & (1 << 64) - 1,
                    "register": self.stored_p_register(frame)}
        except gdb.error as error:
            raise Failure(f"storedP cannot be read in main's frame: {error}")
        finally:
            gdb.newest_frame().select()

    @staticmethod
    def stored_p_register(frame):
        """The register that holds storedP at the frame's code address, as
        its debug information says (info address), or None where it names
        none."""
        text = gdb.execute("info address storedP", to_string=True)
        # A caller's frame is looked up at its call instruction.
        pc = frame.pc() - (0 if frame == gdb.newest_frame() else 1)
        for low, high, where in re.findall(
                r"Range (0x[0-9a-f]+)-(0x[0-9a-f]+): ([^\n]*)", text):
            if int(low, 16) <= pc < int(high, 16):
                found = re.search(r"a variable in \$(\w+)", where)
                return found.group(1) if found else None
        found = re.search(r"is a variable in \$(\w+)", text)
        return found.group(1) if found else None

    def note_sequence(self):
        self.sequence_states.append(
            {"events": len(self.allocations),
             **sequence_state(self.sequence)})

    def main_frame(self):
        frame = gdb.newest_frame()
        while frame is not None and frame.name() != "main":
            frame = frame.older()
        if frame is None:
            raise Failure("main's frame is not on the stack")
        low = int(frame.read_register("sp"))
        frame.select()
        info = gdb.execute("info frame", to_string=True)
        gdb.newest_frame().select()
        # "frame at ADDRESS" is main's canonical frame address: the top of
        # its frame.
        high = int(info.split("frame at ")[1].split(":")[0], 16)
        return {"low": low, "high": high}

    # The table's three stops, after each stage has returned to main.

    def stop(self, after, things):
        views = {}
        for thing in things:
            for key in ("address", "storage"):
                if thing.get(key):
                    views[f"{thing[key]:#x}"] = self.view.at(thing[key])
        return {"after": after, "events": len(self.allocations),
                "frame": self.main_frame(), "things": things, "os": views}

    def stage_stop(self, function, returned):
        stored_p = self.stored_p
        store = self.stores["globalPerson"]
        if function == "storePerson":
            self.stored_p = stored_p = returned
            driver = {"what": "the driver's record", "address": stored_p,
                      "value": read_person(stored_p)}
            self.stops.append(self.stop("storePerson", [
                driver, {"what": "storedP", "value": stored_p,
                         "note": "the driver's record's own address"}]))
        elif function == "addToGlobal":
            bob = read_pointer(store)
            self.stops.append(self.stop("addToGlobal", [
                {"what": "globalPerson", "address": store, "holds": bob},
                {"what": "*globalPerson", "address": bob,
                 "value": read_person(bob)},
                {"what": "the driver's record", "address": stored_p,
                 "value": read_person(stored_p)}]))
        else:
            self.note_sequence()
            state = sequence_state(self.sequence)
            things = [{"what": "globalPersonSlice", "address": self.sequence,
                       "length": state["length"],
                       "capacity": state["capacity"],
                       "storage": state["storage"]},
                      {"what": "its storage", "address": state["storage"]}]
            for i, address in enumerate(state["records"]):
                things.append({"what": f"*globalPersonSlice[{i}]",
                               "address": address,
                               "value": read_person(address)})
            bob_now = read_pointer(store)
            things.append({"what": "*globalPerson", "address": bob_now,
                           "value": read_person(bob_now)})
            things.append({"what": "the driver's record",
                           "address": stored_p,
                           "value": read_person(stored_p)})
            self.stops.append(self.stop("addToGlobalSlice", things))


def library_calls(chains, addresses):
    """The library functions between our line and the allocation, outermost
    first, as addr2line names them (std::make_unique<...>,
    std::vector<...>::push_back, ...)."""
    calls = []
    for address in addresses:
        for function, place in chains.get(address, []):
            if place.startswith(OUR_SOURCES) and not place.endswith(":0"):
                return list(reversed(calls))
            calls.append(function)
    return list(reversed(calls))


def main():
    program = gdb.current_progspace().filename
    run = Run(program)
    try:
        facts = run.observe()
    except typed.NotFollowed as error:
        facts = {"error": str(error)}
        if not run.exited():
            gdb.execute("kill", to_string=True)
    except Exception as error:  # whatever went wrong, the caller is told
        facts = {"error": str(error) if isinstance(error, (Failure, gdb.error))
                 else f"{type(error).__name__}: {error}"}
        if not run.exited():
            gdb.execute("kill", to_string=True)
    with open(os.environ["WHERE_RECORDS_FACTS"], "w") as f:
        json.dump(facts, f, indent=1)
    gdb.execute("quit 1" if "error" in facts else "quit 0")


main()
