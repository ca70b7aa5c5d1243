"""gdb script behind tools/where-records-live: runs the optimized program
from its start to the end of the process and writes down, as JSON, the facts
that decide where each object lies and what happens to it. It decides
nothing itself: where/story.py and where/report.py read the facts and draw
the conclusions, the same way for every platform.

What to follow is found in the debug information, not by name: every
namespace-scope variable declared in our sources, and the parameters and
locals of each of our functions on the stack (main's among them), wherever
they are: static data, a frame, a register, or nowhere (optimized out).
Each is read by its type (where/typed.py).

The facts:
- the executable's own writable sections, from its section table;
- every block that operator new handed out and operator delete took back,
  in order;
- the moments of the whole run: main's first instruction, each call from
  main to one of our functions and its return, each operator new and
  operator delete, each place in main where the debug information first
  keeps a local in a register, main's return and the process's end; each
  with the code addresses of the stack (later read as our line and the
  library call that led there) and the state then: every variable with
  its value read by type, the heap objects they lead to, our frames, and
  the operating system's view of each address;
- the temporaries of our frames, as places of their frame: the argument a
  maker (make_unique) materialised and the owner it returned, known from
  its template arguments while the frame of ours that called it runs that
  line, and a class a function of ours returned in memory, read by its type
  where rax says as the call returns;
- where each variable is declared.

Run by tools/where-records-live, as
  gdb -batch -nx -x THIS PROGRAM
with WHERE_RECORDS_PLATFORM (linux or windows), WHERE_RECORDS_FACTS (the
file to write), WHERE_RECORDS_OUTPUT (where the program's standard output
goes), WHERE_RECORDS_SOURCES (the folder that holds the sources built) and,
for windows, WHERE_RECORDS_REMOTE (the gdbserver's address) in the
environment. File names reach the script as data only.
"""

import itertools
import json
import operator
import os
import re
import shlex
import subprocess
import sys
import time

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import narrators  # noqa: E402 (found beside this script)
import shared  # noqa: E402
import typed  # noqa: E402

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
POINTER_SIZE = 8
# The most debugger stops a run may take (--most-stops), and where and how
# often its progress is written. 10,000 push_backs take about 27,000; each
# stop keeps only what changed, so the run's memory stays bounded.
MOST_STOPS = int(os.environ.get("WHERE_RECORDS_MOST_STOPS") or 50000)
PROGRESS = os.environ.get("WHERE_RECORDS_PROGRESS")
PROGRESS_EVERY = 2.0


class Failure(Exception):
    pass


class Crashed(Exception):
    """The program stopped on a signal while the collector waited for it."""


def read_pointer(address):
    data = bytes(gdb.selected_inferior().read_memory(address, POINTER_SIZE))
    return int.from_bytes(data, "little")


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
            if plain(frame.name()) == "main":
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


def statement_after_inlined(program, chains, addresses, claimed):
    """Where the code of ours goes on after the inlined call that the
    first of our lines along the addresses' chains is the call site of: the
    first line of ours at the address past its code, where it is another
    line of the same file; else None."""
    for address in addresses:
        chain = chains.get(address, [])
        depth = next((i for i, (_, place) in enumerate(chain)
                      if place.startswith(OUR_SOURCES)
                      and not place.endswith(":0")), None)
        if depth is None:
            continue
        if depth == 0:
            # The address is in code of ours itself, not in an inlined call.
            return None
        try:
            block = gdb.block_for_pc(address)
            functions = []
            while block is not None:
                if block.function is not None:
                    functions.append(block)
                block = block.superblock
            if len(functions) <= depth:
                return None
            end = functions[depth - 1].end
        except (gdb.error, RuntimeError):
            return None
        after = first_of_ours(source_lines(program, [end]), [end])[0]
        same_file = (after or "").rpartition(":")[0] == \
            claimed.rpartition(":")[0]
        return after if same_file and after != claimed else None
    return None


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


def entry_point():
    """The program's entry point as loaded, where its runtime starts and
    before any initialiser of the program's own has run; None where the
    debugger does not say."""
    found = re.search(r"Entry point: (0x[0-9a-f]+)",
                      gdb.execute("info files", to_string=True))
    return int(found.group(1), 16) if found else None


def plain(name):
    """A function's name as our sources spell it: no namespace, ABI tag or
    parameters."""
    name = re.sub(r"\[abi:\w+\]", "", (name or "").split("(")[0])
    return name.split("::")[-1]


def function_block(name):
    """The block of a function's own body: at its first instruction the
    debugger may name a block of a function inlined there."""
    block = gdb.block_for_pc(symbol_address(name))
    while block is not None and (block.function is None
                                 or plain(block.function.name) != name):
        block = block.superblock
    return block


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


def spelled_by(data, immediates):
    """The instructions whose immediates, in their order, spell data: an
    optimizer writes a short literal with one or a few stores (GCC writes
    "Bob" as "Bo" and "b"). Instructions between them that spell something
    else are passed over, a few at most."""
    for first, (_, _, spelled) in enumerate(immediates):
        if not spelled or not data.startswith(spelled):
            continue
        parts, done = [immediates[first]], len(spelled)
        for following in immediates[first + 1:first + 9]:
            if done == len(data):
                break
            piece = following[2]
            if piece and data[done:done + len(piece)] == piece:
                parts.append(following)
                done += len(piece)
        if done == len(data):
            return parts
    return None


def section_table():
    """(name, start, end, flags) of each section of the executable."""
    text = gdb.execute("maint info sections", to_string=True)
    for match in re.finditer(
            r"^\s*\[\d+\]\s+0x([0-9a-f]+)->0x([0-9a-f]+) at 0x[0-9a-f]+: "
            r"(\S+)\s+(.*)$", text, re.MULTILINE):
        start, end, name, flags = match.groups()
        yield name, int(start, 16), int(end, 16), flags.split()


def read_only_sections():
    """The executable's sections of read-only data (not code)."""
    return [{"name": name, "start": start, "end": end}
            for name, start, end, flags in section_table()
            if "ALLOC" in flags and "READONLY" in flags
            and "CODE" not in flags and end > start]


def writable_sections():
    """The executable's sections that hold its static data: allocated,
    writable, and not the thread-local templates."""
    found = [{"name": name, "start": start, "end": end}
             for name, start, end, flags in section_table()
             if "ALLOC" in flags and "READONLY" not in flags
             and "CODE" not in flags and "THREAD_LOCAL" not in flags
             and name not in (".tdata", ".tbss")]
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
        r"^(0x[0-9a-f]+)\s+(operator (new|delete|new\[\]|delete\[\])\("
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
        # Mappings never overlap: while the one that holds an address is
        # there unchanged, so is the address's view (the same object).
        # While the maps are the same, only addresses new to them are
        # looked up.
        if lines != getattr(self, "maps", None):
            self.maps, self.present, self.valid = lines, set(lines), set()
        if not hasattr(self, "seen"):
            self.seen = {}
        seen, present, valid = self.seen, self.present, self.valid
        for a in itertools.filterfalse(valid.__contains__, addresses):
            known = seen.get(a)
            if known is None or known[0] not in present:
                line, view = self.mapping(a, lines)
                known = seen[a] = (line, (f"{a:#x}", view))
            if known[0] is not None:
                valid.add(a)
        return dict(map(operator.itemgetter(1),
                        map(seen.__getitem__, addresses)))

    def at(self, address, lines=None):
        if lines is None:
            pid = gdb.selected_inferior().pid
            with open(f"/proc/{pid}/maps") as maps:
                lines = maps.readlines()
        return self.mapping(address, lines)[1]

    def mapping(self, address, lines):
        """The line of the maps that holds address (None where none does)
        and the view it gives."""
        for line in lines:
            fields = line.split(maxsplit=5)
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if start <= address < end:
                break
        else:
            return None, {"kind": "unmapped", "writable": False, "text": ""}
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
        return line, {"kind": kind, "writable": "w" in perms,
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
    the debugger is a moment, and each moment keeps the state of every
    variable of ours and of what it leads to, as it was at that moment."""

    def __init__(self, program):
        self.program = program
        self.entries = {}
        self.allocations = []
        self.moments = []
        self.view = None
        self.asked = set()
        self.live = {}
        self.live_starts = None
        self.main_entry = None
        self.main_return = None
        self.main_running = False
        self.returns = {}
        self.ends = set()
        self.main_rets = set()
        self.main_ret = None
        self.declared = {}
        self.files = {}
        self.variables = []
        self.functions = {}
        self.sections = []
        self.checked = set()
        self.visible_starts = {}
        self.lines = {}
        # The temporaries a library call of ours left in our frames: the
        # argument it materialised and the owner it returned.
        self.temporaries = []
        # Each class result returned into a frame of ours, by its address:
        # bound to a reference, it lives as long as the reference does.
        self.returned = {}
        # The results our functions returned into their callers' frames,
        # with the frame and line they were returned to: a result lives
        # until its full-expression ends.
        self.results = []
        self.lines_run = {}
        # Each state is mostly the one before it: it is kept as what it
        # shares and what changed, so the run's memory grows with what
        # happens, not with stops times objects.
        self.sharer = shared.Sharer()

    def start(self):
        gdb.execute("set pagination off")
        gdb.execute("set confirm off")
        if PLATFORM == "linux":
            # The run gets the address randomization that any run gets.
            gdb.execute("set disable-randomization off")
            # The program's own output goes to a file, quoted for the shell
            # that starts it.
            output = shlex.quote(os.environ["WHERE_RECORDS_OUTPUT"])
            errors = shlex.quote(os.environ["WHERE_RECORDS_OUTPUT"]
                                 + ".stderr")
            gdb.execute(f"starti > {output} 2> {errors}", to_string=True)
        else:
            gdb.execute(f"target remote {os.environ['WHERE_RECORDS_REMOTE']}",
                        to_string=True)
        self.files = our_files()
        self.declarations = typed.Declarations(self.files)
        self.sections = writable_sections()
        self.functions = our_functions(self.files)
        if "main" not in self.functions:
            raise Failure("the debug information names no main in our "
                          "sources")
        self.declared["main"] = self.functions["main"]
        # A function of ours inlined wherever it is called has no code of
        # its own to list: it is found inside main's code.
        for name, where in inlined_into("main", self.files).items():
            self.functions.setdefault(name, where)
        for name, symbol, where in namespace_variables(self.files):
            self.variables.append([name, symbol, where, symbol.type])
            self.declared[name] = where
        self.blocks = {}
        for function in self.functions:
            try:
                self.blocks[function] = function_block(function)
            except (gdb.error, RuntimeError):
                continue
        # A function inlined into main (Clang inlines writeLine) stops
        # with main as the frame, so a call is told by its breakpoint: one
        # at each place the function's code is, inlined or not, set by
        # address so that the type objects loaded below add none.
        self.calls = {}
        for function in self.functions:
            if function == "main":
                continue
            try:
                by_name = gdb.Breakpoint(function, internal=True)
            except gdb.error:
                continue
            addresses = {location.address for location in by_name.locations
                         if location.address}
            by_name.delete()
            for address in sorted(addresses):
                self.calls[gdb.Breakpoint(f"*{address:#x}",
                                          internal=True)] = function
        # How often the copy and the move constructor of each class of ours
        # ran so far: a vector that grows copies its elements where their
        # move might throw, and no allocation shows a short string copied.
        self.constructed = {}
        # And how each is constructed from an rvalue of its own type: a
        # class without a move constructor is copied where C++ would move.
        self.from_rvalue = {}
        for record in classes_of_ours(entry[3] for entry in self.variables):
            try:
                how = construction(gdb.lookup_type(record))
            except gdb.error:
                how = None
            if how is not None:
                self.from_rvalue[record] = how
            for kind, parameter in (("copy", f"{record} const&"),
                                    ("move", f"{record}&&")):
                try:
                    by_name = gdb.Breakpoint(
                        f"{record}::{record}({parameter})", internal=True)
                except gdb.error:
                    continue
                addresses = {location.address for location in
                             by_name.locations if location.address}
                by_name.delete()
                counts = self.constructed.setdefault(
                    record, {"copy": 0, "move": 0})
                for address in sorted(addresses):
                    Counting(f"*{address:#x}", counts, kind)
        self.hit = []
        self.signal = None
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
        # Each return instruction of our other functions: the last moment
        # their frame runs, where what a call of main's did is seen whole.
        self.leaving = {}
        # Where a library call that allocated returns into our code: the
        # first moment its work is seen whole (a reallocation with the
        # vector's new buffer in place, before the next iteration).
        self.back_points = {}
        # Where the statement that reallocated a vector ends: the next line
        # of the same function, stopped at once (then all removed).
        self.statement_ends = {}
        for function, block in self.blocks.items():
            if function == "main" or block is None:
                continue
            # The function's own code, by its entry (its block's range may
            # span other functions' code between its hot and cold parts).
            try:
                listing = gdb.execute(
                    f"disassemble {symbol_address(function):#x}",
                    to_string=True)
            except gdb.error:
                continue
            for match in re.finditer(r"^\s+(0x[0-9a-f]+) <\+\d+>:\s+"
                                     r"retq?\b", listing, re.MULTILINE):
                address = int(match.group(1), 16)
                if address not in self.main_rets:
                    self.leaving[address] = function
                    gdb.Breakpoint(f"*{address:#x}", internal=True)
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
        # Where the debug information keeps one of main's locals in a
        # register only for a few instructions, a moment at each such place
        # lets it be seen.
        for low, name in register_ranges("main"):
            self.visible_starts.setdefault(low, []).append(name)
            gdb.Breakpoint(f"*{low:#x}", internal=True)
        self.load_type_objects()
        # Every variable of ours is checked before the run: what cannot be
        # followed is refused at once, never guessed at.
        for entry in self.variables:
            name, symbol, where, _ = entry
            entry[3] = self.whole_type(symbol.type, name=name)
            typed.check(entry[3], where, self.declarations)
        self.check_locals("main")
        self.statics = self.local_statics()
        self.aggregates = self.aggregate_locals("main")
        self.return_statements = {
            function: found for function, found in (
                (function, self.returned_expressions(function))
                for function in self.functions) if found}
        # Which namespace-scope variables code wrote before main: their
        # bytes as the program starts (the loader's relocations applied,
        # none of its initialisers run) against their bytes at main.
        self.loaded = None
        self.entry_point = entry_point()
        if self.entry_point is not None:
            if int(gdb.parse_and_eval("$pc")) == self.entry_point:
                self.loaded = self.static_bytes()
            else:
                gdb.Breakpoint(f"*{self.entry_point:#x}", internal=True)

    def load_type_objects(self):
        """Where the program's debug information keeps a template's name
        but not its arguments (mingw-w64's link-time optimization), the
        types are read from the same sources compiled without it: types
        belong to the source. The objects are loaded far from the program's
        own code, and only their types are used."""
        self.type_objects = []
        listed_objects = os.environ.get("WHERE_RECORDS_TYPE_OBJECTS", "")
        for number, path in enumerate(p for p in listed_objects.split(
                os.pathsep) if p):
            before = set(gdb.objfiles())
            offset = 0x7e0000000000 - number * 0x10000000000
            gdb.execute(f"add-symbol-file {shlex.quote(path)} -o "
                        f"{offset:#x}", to_string=True)
            self.type_objects += [o for o in gdb.objfiles()
                                  if o not in before]

    def whole_type(self, gdb_type, name=None, function=None):
        """The type itself where the program's debug information has it
        whole, else the same variable's type in the type objects."""
        if typed.whole(gdb_type) or not self.type_objects:
            return gdb_type
        for objfile in self.type_objects:
            if function is None and name is not None:
                symbol = objfile.lookup_global_symbol(name) or \
                    objfile.lookup_static_symbol(name)
                if symbol is not None:
                    return symbol.type
            elif function is not None:
                found = objfile.lookup_global_symbol(function) or \
                    objfile.lookup_static_symbol(function)
                if found is None or found.type.code != gdb.TYPE_CODE_FUNC:
                    continue
                for symbol in nested_locals(gdb.block_for_pc(
                        int(found.value().address))):
                    if symbol.name == name:
                        return symbol.type
        return gdb_type

    def whole_returned(self, gdb_type, function):
        """The class a function of ours returns, whole: from the type
        objects where the program's debug information lacks its template
        arguments."""
        if typed.whole(gdb_type) or not self.type_objects:
            return gdb_type
        for objfile in self.type_objects:
            found = objfile.lookup_global_symbol(function) or \
                objfile.lookup_static_symbol(function)
            if found is not None and found.type.code == gdb.TYPE_CODE_FUNC:
                return found.type.target()
        return gdb_type

    def check_locals(self, function):
        """Refuses a local of ours whose type is not followed, before the
        run shows anything of it."""
        if function in self.checked:
            return
        self.checked.add(function)
        block = self.blocks.get(function)
        if block is None:
            return
        for symbol in nested_locals(block):
            where = self.local_declared(symbol)
            typed.check(self.whole_type(symbol.type, symbol.name, function),
                        where or f"{function}: {symbol.name}",
                        self.declarations)

    def aggregate_locals(self, function):
        """The locals of a function whose class is an aggregate: its data
        members in order, and the line that declares the local, whose
        initialiser the story reads."""
        found = {}
        block = self.blocks.get(function)
        if block is None:
            return found
        for symbol in nested_locals(block):
            members = aggregate_members(self.whole_type(
                symbol.type, symbol.name, function))
            where = self.local_declared(symbol)
            if members is None or where is None:
                continue
            file, _, line = where.rpartition(":")
            text = self.files.get(file, [])[int(line) - 1] \
                if line.isdigit() and 0 < int(line) <= len(
                    self.files.get(file, [])) else None
            found[symbol.name] = {"members": members, "line": text.strip()
                                  if text else None}
        return found

    def returned_expressions(self, function):
        """What each return statement of a function of ours returns, as its
        source writes it, and the function's own locals (its parameters
        aside): whether a result is a prvalue or a named local is read from
        them."""
        file, _, line = self.functions.get(function, "").rpartition(":")
        lines = self.files.get(file)
        block = self.blocks.get(function)
        if not lines or not line.isdigit() or block is None:
            return None
        body = source_body(lines, int(line) - 1)
        if body is None:
            return None
        expressions = [e.strip() for e in re.findall(
            r"(?<![\w])return\b([^;]*);", body)]
        return {"expressions": expressions,
                "locals": sorted({symbol.name for symbol in
                                  nested_locals(block)
                                  if not symbol.is_argument}),
                "parameters": {symbol.name: str(symbol.type) for symbol in
                               block if symbol.is_argument}}

    def local_statics(self):
        """The function-local statics of our functions: static storage,
        followed as roots from their first pass on. Each with its function
        and its guard variable's address, where it has one."""
        found = []
        for function, block in sorted(self.blocks.items()):
            if block is None:
                continue
            for symbol in nested_locals(block):
                if symbol.addr_class != gdb.SYMBOL_LOC_STATIC:
                    continue
                where = self.local_declared(symbol)
                whole = self.whole_type(symbol.type, symbol.name, function)
                typed.check(whole, where or f"{function}: {symbol.name}",
                            self.declarations)
                guard = guard_of(symbol)
                if guard == CONSTANT and owns_something(whole):
                    # It needs a constructor, so a guard that was not found
                    # (renamed by link-time optimization, say): its bytes
                    # tell instead.
                    guard = None
                found.append((symbol.name, symbol, where, whole, function,
                              guard))
        return found

    def local_declared(self, symbol):
        if symbol.symtab is None or not symbol.line:
            return None
        return declared_in(self.files, symbol.name, symbol.line,
                           symbol.symtab.filename)

    def exited(self):
        return gdb.selected_inferior().pid == 0

    def observe(self):
        self.start()
        stops = 0
        while True:
            gdb.execute("continue", to_string=True)
            if self.exited():
                break
            stops += 1
            self.progress(stops)
            if stops > MOST_STOPS:
                # A run that never ends, or one too long to tell: it ends
                # here, and says how far it got.
                stack = code_addresses()
                where = first_of_ours(source_lines(self.program, stack),
                                      stack)[0]
                raise Failure(
                    f"the run passed {MOST_STOPS:,} debugger stops "
                    f"({len(self.allocations):,} allocations so far"
                    + (f", the last at {where}" if where else "")
                    + "), and was ended there; --most-stops N raises "
                    "the limit")
            if self.crashing():
                # The program crashed: a finding of the run, told as its
                # last step, not a failure of the report.
                self.on_crash(self.signal)
                break
            pc = int(gdb.parse_and_eval("$pc"))
            if self.entries.get(pc) in ("new[]", "delete[]"):
                # operator new[] and delete[] end in operator new and
                # delete (often by a jump, leaving no frame): the block
                # they hand on is an array's.
                self.array_entry = self.entries[pc]
                continue
            if pc in self.entries:
                try:
                    self.on_allocation(self.entries[pc])
                except Crashed:
                    self.on_crash(self.signal)
                    break
                continue
            # One instruction may be several things at once: where a call
            # returns to main, where a local's stretch in a register begins
            # and where an inlined call of ours begins.
            watched = False
            if pc == self.entry_point and self.loaded is None:
                self.loaded = self.static_bytes()
                watched = True
            if pc == self.main_entry:
                self.on_main()
                watched = True
            if pc in self.returns:
                self.on_return(pc)
                watched = True
            if pc in self.back_points:
                self.back_points.pop(pc).delete()
                self.moment("back", main_level=False)
                watched = True
            if pc in self.statement_ends:
                self.end_statement()
                self.moment("back", main_level=False)
                watched = True
            if pc in self.leaving:
                # Only a call of main's that is under way is a step's end.
                pending = [(back, entry) for back, entry in
                           self.returns.items()
                           if entry[0] == self.leaving[pc]]
                if pending:
                    back, (function, _, _, result) = pending[-1]
                    value = int(gdb.parse_and_eval(
                        "(unsigned long long)$rax"))
                    # A class returned in memory is already in its
                    # caller's frame, where rax says.
                    results = [{"function": function, "type": result,
                                "address": value, "call_at": back - 1}] \
                        if result is not None and value else []
                    self.moment("leaving", main_level=False,
                                function=function, results=results)
                watched = True
            if pc in self.main_rets:
                self.main_ret = code_addresses()[0]
                watched = True
            if pc == self.main_return:
                self.main_running = False
                self.moment("main returned", main_level=True)
                watched = True
            if pc in self.ends:
                self.moment("end", main_level=True)
                # The image is still there to be searched.
                self.literals = self.find_literals()
                watched = True
            if pc in self.visible_starts:
                if self.main_running:
                    self.moment("visible", main_level=True,
                                names=self.visible_starts[pc])
                watched = True
            called = [self.calls[b] for b in self.hit if b in self.calls]
            for function in called:
                self.on_call(function)
                watched = True
            if not watched:
                raise Failure("the program stopped where nothing was "
                              f"watched, in {gdb.selected_frame().name()}")
        exit_code = gdb.parse_and_eval("$_exitcode")
        status = (None if exit_code.type.code == gdb.TYPE_CODE_VOID
                  else int(exit_code))
        self.moments.append({"at": "exit", "status": status})
        self.resolve_sources()
        self.declaration_lines()
        with open(os.environ["WHERE_RECORDS_OUTPUT"], "rb") as f:
            output = f.read().decode("utf-8", "replace")
        errors = ""
        if os.path.exists(os.environ["WHERE_RECORDS_OUTPUT"] + ".stderr"):
            with open(os.environ["WHERE_RECORDS_OUTPUT"] + ".stderr",
                      "rb") as f:
                errors = f.read().decode("utf-8", "replace")
        return {"platform": PLATFORM, "program": self.program,
                "output": output, "stderr": errors,
                "crashed": getattr(self, "crashed", None),
                "sections": self.sections,
                "allocations": self.allocations, "exit_status": status,
                "declared": self.declared,
                "functions": sorted(self.functions),
                "declarations": {
                    name: self.declarations.function(name)
                    for name in sorted(self.functions)
                    if self.declarations.function(name)},
                "literals": getattr(self, "literals", {}),
                "aggregates": getattr(self, "aggregates", {}),
                "from_rvalue": getattr(self, "from_rvalue", {}),
                "return_statements": getattr(self, "return_statements", {}),
                # None where the program's start was not seen.
                "written_before_main": getattr(
                    self, "written_before_main", None),
                "lines": self.lines,
                "moments": self.moments,
                "shared": self.sharer.table}

    def find_literals(self):
        """Where the characters of each text the run's strings held come
        from, where a literal of the program holds them whole: its read-only
        data, or an instruction of ours that the optimizer folded them into
        (a text of up to 8 bytes fits in one immediate)."""
        # Every node of every state was written once, in the shared table.
        texts = {node["text"] for node in self.sharer.kept
                 if isinstance(node, dict) and node.get("kind") == "string"
                 and node.get("text")}
        found = {}
        inferior = gdb.selected_inferior()
        sections = read_only_sections()
        for text in sorted(texts):
            data = text.encode("utf-8")
            if not data or len(data) > 256:
                continue
            for section in sections:
                at = inferior.search_memory(
                    section["start"], section["end"] - section["start"],
                    data + b"\0")
                if at is not None:
                    found[text] = {"in": "read-only data",
                                   "section": section["name"],
                                   "address": int(at)}
                    break
        folded = [t for t in texts if t not in found
                  and 0 < len(t.encode("utf-8")) <= 32]
        for function, block in self.blocks.items():
            if not folded or block is None:
                continue
            immediates = []
            listing = gdb.execute(f"disassemble {block.start:#x},"
                                  f"{block.end:#x}", to_string=True)
            for line in listing.splitlines():
                match = re.search(r"^\s*(?:=> )?(0x[0-9a-f]+)[^:]*:\s*(.*\$"
                                  r"0x([0-9a-f]+).*)$", line)
                if match:
                    value = int(match.group(3), 16)
                    immediates.append((
                        int(match.group(1), 16),
                        " ".join(match.group(2).split()),
                        value.to_bytes(8, "little").rstrip(b"\0")))
            for text in folded:
                if text not in found:
                    parts = spelled_by(text.encode("utf-8"), immediates)
                    if parts:
                        found[text] = {
                            "in": "instructions", "function": function,
                            "address": parts[0][0],
                            "instructions": [p[1] for p in parts]}
        return found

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
        self.written_before_main = None if self.loaded is None else {
            name: bytes_ != self.loaded[name]
            for name, bytes_ in self.static_bytes().items()
            if name in self.loaded}
        self.moment("main", main_level=True)

    def static_bytes(self):
        """The bytes of each namespace-scope variable of ours, as hex. Where
        the debug information records no location for one (optimized
        out), the symbol table's address for it is used; where neither
        has one, it is left out."""
        inferior = gdb.selected_inferior()
        if not hasattr(self, "static_places"):
            self.static_places = {}
            table = None
            for name, symbol, _, _ in self.variables:
                address = None
                if symbol.addr_class != gdb.SYMBOL_LOC_OPTIMIZED_OUT:
                    address = symbol.value().address
                if address is None:
                    if table is None:
                        # The program's own table: not the type objects'.
                        table = gdb.execute(
                            "maint print msymbols -objfile "
                            f"{shlex.quote(self.program)}", to_string=True)
                    found = re.search(
                        rf"^\[\s*\d+\] \w (0x[0-9a-f]+) .*?(?<![\w:])"
                        rf"{re.escape(name)}(?![\w:])", table, re.MULTILINE)
                    address = int(found.group(1), 16) if found else None
                if address is not None:
                    self.static_places[name] = (int(address),
                                                symbol.type.sizeof)
        found = {}
        for name, (address, size) in self.static_places.items():
            try:
                found[name] = bytes(inferior.read_memory(address,
                                                         size)).hex()
            except gdb.MemoryError:
                continue
        return found

    def stopped(self, event):
        self.hit = list(getattr(event, "breakpoints", []))
        self.signal = getattr(event, "stop_signal", None)

    def progress(self, stops):
        """How far the run has got, every few seconds, for the tool to show
        on a terminal (written whole, then renamed into place)."""
        if not PROGRESS:
            return
        now = time.monotonic()
        if now - getattr(self, "last_progress", 0) < PROGRESS_EVERY:
            return
        self.last_progress = now
        with open(PROGRESS + ".new", "w") as f:
            f.write(f"running: {len(self.allocations):,} allocations so "
                    "far\n")
        os.replace(PROGRESS + ".new", PROGRESS)

    def crashing(self):
        return not self.exited() and self.signal not in (None, "SIGTRAP",
                                                          "0")

    def on_crash(self, signal):
        """The state as the signal arrived, where in our code it came from,
        and the process ended there."""
        self.moment("crash", main_level=True, signal=signal)
        self.literals = self.find_literals()
        self.crashed = signal
        gdb.execute("kill", to_string=True)

    def on_call(self, function):
        frame = gdb.selected_frame()
        inlined = plain(frame.name()) != function or \
            frame.type() == gdb.INLINE_FRAME
        caller = frame if plain(frame.name()) != function else frame.older()
        while caller is not None and plain(caller.name()) != "main" and \
                caller.type() == gdb.INLINE_FRAME:
            caller = caller.older()
        if caller is None or plain(caller.name()) != "main":
            # Called from somewhere else than main: not a step of main's.
            return
        self.check_locals(function)
        extra = {"function": function,
                 "returns": return_type(frame, function)}
        if inlined:
            extra["inlined"] = True
        else:
            extra["argument"] = int(gdb.parse_and_eval(
                f"(unsigned long long){FIRST_ARGUMENT}"))
            back = frame.older().pc()
            result = in_memory(frame, function)
            if result is not None:
                result = self.whole_returned(result, function)
                typed.check(result, f"{function}'s result", self.declarations)
            self.returns[back] = (function, gdb.Breakpoint(
                f"*{back:#x}", internal=True), extra["returns"], result)
        self.moment("call", main_level=True, **extra)

    def on_return(self, pc):
        function, breakpoint, returns, result = self.returns.pop(pc)
        breakpoint.delete()
        value = int(gdb.parse_and_eval("(unsigned long long)$rax"))
        # A class returned in memory: the caller passed the address of the
        # result object, and both ABIs have the callee hand it back in rax.
        # (The first argument read at the breakpoint, past the prologue, may
        # already be something else.)
        results = [{"function": function, "type": result, "address": value,
                    "call_at": pc - 1}] if result is not None and value \
            else []
        self.moment("return", main_level=True, function=function,
                    value=value, returns=returns, results=results)

    def on_allocation(self, kind):
        argument = int(gdb.parse_and_eval(
            f"(unsigned long long){FIRST_ARGUMENT}"))
        if kind == "delete" and not argument:
            return
        stack = code_addresses()
        named = self.frames_named()
        self.watch_return_to_ours()
        if kind == "new" and REALLOCATING & {
                narrators.short_name(n) for n in named}:
            self.watch_statement_end()
        array = getattr(self, "array_entry", None) == f"{kind}[]"
        self.array_entry = None
        counted = self.counted()
        if kind == "new":
            made = self.library_temporaries()
            state = self.snapshot(main_level=False)
            self.finish()
            address = int(gdb.parse_and_eval("(unsigned long long)$rax"))
            self.allocations.append({"op": "new", "address": address,
                                     "size": argument})
            self.live[address] = argument
            self.live_starts = None
            moment = {"at": "new", "stack": stack, "address": address,
                      "size": argument, "state": state, "array": array,
                      "named": named, **counted}
            if made is not None:
                made["block"] = address
                moment["temporaries"] = {
                    k: v for k, v in made.items()
                    if k in ("call", "object", "result", "parameter",
                             "arguments", "function", "named_result",
                             "construction")}
            self.moments.append(moment)
        else:
            # The object in the block was destroyed before operator delete
            # was called: the block is not read again.
            state = self.snapshot(main_level=False, dying=argument)
            self.allocations.append({"op": "delete", "address": argument})
            self.live.pop(argument, None)
            self.live_starts = None
            self.finish()
            self.moments.append({"at": "delete", "stack": stack,
                                 "address": argument, "state": state,
                                 "array": array, "named": named,
                                 "after": self.snapshot(main_level=False),
                                 **counted})

    def watch_return_to_ours(self):
        """A one-time stop where the outermost library call between this
        allocation and our code returns into our code (none where that
        call is the allocation function itself, or was inlined)."""
        frame, outermost = gdb.newest_frame(), None
        while frame is not None:
            function = frame.function()
            if function is not None and plain(function.name) in \
                    self.functions:
                break
            if frame.type() != gdb.INLINE_FRAME:
                outermost = frame
            frame = frame.older()
        if frame is None or outermost is None or \
                outermost == gdb.newest_frame():
            return
        back = outermost.older().pc()
        if back not in self.back_points:
            self.back_points[back] = gdb.Breakpoint(f"*{back:#x}",
                                                    internal=True)

    def watch_statement_end(self):
        """Stops at every other line of the function of ours that runs this
        statement, so that the first one reached shows the statement done
        (a vector's reallocation inlined into our loop, before ++i)."""
        if self.statement_ends:
            return
        frame = gdb.newest_frame()
        while frame is not None:
            function = frame.function()
            if function is not None and plain(function.name) in \
                    self.functions:
                break
            frame = frame.older()
        if frame is None:
            return
        where = frame.find_sal()
        real = frame
        while real is not None and real.type() == gdb.INLINE_FRAME:
            real = real.older()
        block = self.blocks.get(plain(frame.function().name))
        if where is None or where.symtab is None or block is None or \
                real is None:
            return
        start, end = symbol_address(plain(block.function.name)), block.end
        for entry in where.symtab.linetable():
            if entry.line and entry.line != where.line and \
                    start <= entry.pc < end and entry.pc != real.pc() and \
                    entry.pc not in self.statement_ends:
                self.statement_ends[entry.pc] = gdb.Breakpoint(
                    f"*{entry.pc:#x}", internal=True)

    def end_statement(self):
        for breakpoint in self.statement_ends.values():
            breakpoint.delete()
        self.statement_ends = {}

    def frames_named(self):
        """The functions between the allocation function and the innermost
        function of ours, outermost first, as the debugger names its
        frames (inlined ones too)."""
        found = []
        frame = gdb.newest_frame().older()
        while frame is not None and len(found) < 32:
            function = frame.function()
            if function is not None and plain(function.name) in \
                    self.functions:
                return list(reversed(found))
            found.append(frame.name() or "??")
            frame = frame.older()
        return []

    def library_temporaries(self):
        """At operator new called by a maker (make_unique) that a function
        of ours called: what that call leaves in our frame, known from the
        maker's template arguments, since the debug information gives the
        inlined maker neither arguments nor locals. Kept until our frame
        returns or its line makes the next one."""
        frame, callee = gdb.newest_frame(), None
        while frame is not None:
            function = frame.function()
            if function is not None and plain(function.name) in \
                    self.functions:
                break
            callee = frame
            frame = frame.older()
        if frame is None or callee is None or callee.function() is None:
            return None
        made = made_by_library(callee.function().name)
        if made is None:
            return None
        real = frame
        while real is not None and real.type() == gdb.INLINE_FRAME:
            real = real.older()
        if real is None:
            return None
        made.update(function=plain(frame.function().name),
                    high=frame_top(real), call_at=real.pc() - 1,
                    line=statement(frame), block=None)
        # What the line itself shows: an argument passed by std::move or
        # std::forward is an object of its own, not a temporary; a result
        # that initialises a variable declared on the line is that variable.
        number = (made["line"] or (None, None))[1]
        file = (self.functions.get(made["function"]) or "").rpartition(
            ":")[0]
        text = self.files.get(file, [])[number - 1] \
            if number and 0 < number <= len(self.files.get(file, [])) else ""
        if re.search(r"std::(move|forward)\b", text):
            made["arguments"] = []
        declared = [symbol.name for symbol in every_local(frame.block())
                    if symbol.line == number]
        if declared:
            made["named_result"] = declared[0]
        # Another maker's call in the same frame may be in another
        # full-expression, or the same line again (a loop): what the earlier
        # call left is not claimed any more.
        self.temporaries = [t for t in self.temporaries if (
            t["function"], t["high"]) != (made["function"], made["high"])]
        self.temporaries.append(made)
        return made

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
        if self.crashing():
            # The allocation never returned (a std::bad_alloc that nothing
            # catches ends in abort): the crash is where it stopped.
            raise Crashed()

    # The state at a moment.

    def counted(self):
        """The constructors of ours counted so far, for a moment's facts."""
        if not getattr(self, "constructed", None):
            return {}
        return {"constructed": {record: dict(counts) for record, counts
                                in self.constructed.items()}}

    def moment(self, at, main_level, results=(), **extra):
        extra.update(self.counted())
        self.moments.append({"at": at, "stack": code_addresses(), **extra,
                             "state": self.snapshot(main_level,
                                                    results=results)})

    def declaration_lines(self):
        """The text of each namespace-scope variable's declaration, up to
        its ;, for the story to read its initialiser from."""
        for name, where in self.declared.items():
            file, _, line = (where or "").rpartition(":")
            if name == "main" or file not in self.files or \
                    not line.isdigit():
                continue
            lines = self.files[file][int(line) - 1:int(line) + 4]
            text = ""
            for part in lines:
                text = f"{text} {part.strip()}".strip()
                if ";" in part:
                    break
            self.lines[where] = text

    def resolve_sources(self):
        """Each moment's line of our code and the library call that led
        there: for a call, where main calls; for a return, the call it
        returns from; inside the runtime, the nearest line of ours that
        called it, and the call made from that line; for main's return, the
        line it returns from."""
        searched = []
        for moment in self.moments:
            stack = moment.pop("stack", [])
            if moment["at"] == "return":
                stack = [stack[0] - 1, *stack[1:]]
            elif moment["at"] == "call":
                # Where the function was called from; an inlined call is
                # already there.
                stack = stack if moment.get("inlined") else stack[1:]
            elif moment["at"] in ("new", "delete"):
                stack = stack[1:]
            elif moment["at"] == "visible":
                # main itself is where the program stopped.
                stack = stack[:1]
            elif moment["at"] == "crash":
                # The innermost line of ours on the stack.
                pass
            elif moment["at"] == "main returned":
                stack = [self.main_ret] if self.main_ret else []
            else:
                stack = []
            searched.append(stack)
        temporaries = [root for moment in self.moments
                       for state in (moment.get("state"), moment.get("after"))
                       if state for root in state["roots"]
                       if "call_at" in root]
        chains = source_lines(self.program, sorted(
            {a for s in searched for a in s}
            | {root["call_at"] for root in temporaries}))
        # A temporary is made by the line of ours that made the call.
        for root in temporaries:
            root["declared"] = first_of_ours(chains,
                                             [root.pop("call_at")])[0]
        # Read at the running image's addresses: the image must be where
        # its file says, or every line would be wrong.
        if not any(f == "main" for f, _ in
                   source_lines(self.program, [self.main_entry])
                   .get(self.main_entry, [])):
            raise Failure("the program's image was moved from its file's "
                          "addresses, so its lines cannot be read")
        # The closing braces of our functions, where their returns are.
        rets = sorted(set(self.main_rets) | set(self.leaving))
        closing = {chain[0][1] for chain in
                   source_lines(self.program, rets).values()
                   if chain and chain[0][1].startswith(OUR_SOURCES)}
        for moment, stack in zip(self.moments, searched):
            # An inlined call's own lines are not where it was called.
            moment["source"], moment["function_of_ours"] = first_of_ours(
                chains, stack, moment.get("function") if moment.get(
                    "inlined") else None)
            if moment["at"] == "new" and moment["source"] in closing:
                # Nothing is made at a closing brace: GCC's link-time
                # optimization can give an inlined call the brace's line as
                # its call site. The statement is the line its code goes
                # on with once the inlined call is done.
                moment["source"] = statement_after_inlined(
                    self.program, chains, stack, moment["source"]) or \
                    moment["source"]
            if moment["at"] in ("new", "delete", "crash"):
                moment["calls"] = library_calls(chains, stack)
            if moment["at"] == "crash":
                moment["thrown_at"] = thrown_at(chains, stack)
            # Where addr2line names none of the library's functions
            # (mingw-w64's link-time optimization), the debugger's own frames
            # may.
            named = moment.pop("named", None)
            if named and not any(c and not c.startswith("??")
                                 for c in moment.get("calls", [])):
                moment["calls"] = named
            file, _, line = (moment["source"] or "").rpartition(":")
            if file in self.files and line.isdigit() and \
                    0 < int(line) <= len(self.files[file]):
                self.lines[moment["source"]] = \
                    self.files[file][int(line) - 1].strip()

    def snapshot(self, main_level, dying=None, results=()):
        # At main's own moments (a callee's first instruction at most) its
        # registers are still main's; inside a callee they need not be.
        self.exact_registers = main_level
        frames = self.our_frames()
        main = next((f for f in frames if f["function"] == "main"), None)
        stack = (frames[0]["low"], main["high"]) if main else None
        if self.live_starts is None:
            self.live_starts = sorted(self.live)
        memory = typed.Memory(self.sections, self.live, stack, dying,
                              self.live_starts)
        reader = typed.Reader(memory)
        roots = []
        for name, symbol, where, whole in self.variables:
            roots.append(self.variable(name, symbol, where, "static",
                                       None, reader, whole))
        for name, symbol, where, whole, function, guard in self.statics:
            # Before its first pass the static is not constructed yet.
            if constructed(symbol, whole, guard):
                entry = self.variable(name, symbol, where, "static", None,
                                      reader, whole)
                entry["local_static"] = function
                roots.append(entry)
        for frame in frames:
            # The line of ours the frame runs: in header code inlined into
            # it, the last line of ours it was seen at.
            here = statement(frame["frame"])
            key = (frame["function"], frame.get("high"))
            if here is not None and here[0] in self.files:
                self.lines_run[key] = here
            else:
                here = self.lines_run.get(key)
            for symbol in every_local(frame["block"]):
                if symbol.addr_class == gdb.SYMBOL_LOC_STATIC:
                    continue  # followed as a static above
                if unborn(symbol, self.local_declared(symbol), here):
                    # Its slot holds what was there before (another
                    # object's bytes): nothing is read from it.
                    continue
                entry = self.variable(
                    symbol.name, symbol, self.local_declared(symbol),
                    frame["function"], frame["frame"], reader,
                    self.whole_type(symbol.type, symbol.name,
                                    frame["function"]))
                address = (entry.get("value") or {}).get("address")
                # Before a function's prologue has made its frame (or after
                # its epilogue), the debug information may name a slot the
                # frame does not hold yet: no variable is there.
                if entry["location"] == "memory" and address is not None \
                        and not frame["low"] <= address < frame["high"]:
                    continue
                roots.append(entry)
        # A class returned into a variable's initialisation is constructed
        # in the variable itself: no temporary.
        named = {(r.get("value") or {}).get("address") for r in roots
                 if r.get("location") == "memory"}
        bound = self.bound_results(roots, frames, reader, results, named)
        # A result bound to a reference is that one temporary, followed as
        # bound from here on.
        named |= {(b.get("value") or {}).get("address") for b in bound}
        roots += [t for t in self.temporaries_in(frames, reader, results)
                  if t.get("location") != "memory" or (t.get("value") or {})
                  .get("address") not in named]
        roots += bound
        state = {"roots": roots, "heap": reader.heap,
                 "frames": [{k: v for k, v in f.items()
                             if k not in ("block", "frame")}
                            for f in frames],
                 "frame": ({"low": main["low"], "high": main["high"]}
                           if main and self.main_running else None),
                 "os": {}}
        if self.view is not None:
            addresses = {r["value"]["address"] for r in roots
                         if r.get("value") and r["value"].get("address")}
            addresses.update(map(heap_address, reader.heap))
            addresses |= set(self.live)
            # Asking Windows costs a call in the process; there an address
            # is asked about at main's own moments and when it first shows.
            if not (main_level or self.view.cheap):
                addresses = {a for a in addresses if a not in self.asked}
            self.asked.update(addresses)
            state["os"] = self.view.views(sorted(addresses))
        gdb.newest_frame().select()
        return self.sharer.state(state)

    def variable(self, name, symbol, where, scope, frame, reader, whole):
        """One variable as the debugger finds it now: in memory (read by
        its type, whole: as the sources declare it), in a register or
        computed (its value, no address), or optimized out."""
        entry = {"name": name, "scope": scope, "declared": where,
                 "type": typed.spelled(whole)}
        if symbol.is_argument:
            entry["argument"] = True
        try:
            value = symbol.value(frame) if frame is not None else \
                symbol.value()
        except gdb.error:
            value = None
        if value is None or value.is_optimized_out:
            entry["location"] = "optimized out"
            entry["value"] = None
            return entry
        if typed.kind(whole) == "reference":
            return self.reference(entry, value, frame, name, whole)
        if value.address is not None:
            entry["location"] = "memory"
            entry["value"] = reader.root(whole, int(value.address))
            return entry
        register = frame_register(frame, name) if frame is not None \
            else None
        entry["location"] = "register" if register else "no address"
        entry["register"] = register
        if register in CALLER_SAVED[PLATFORM] and frame is not None and \
                not self.exact_registers and \
                real_frame(frame) != newest_real_frame():
            # A caller's register that the callee may have used since: its
            # value now says nothing of the variable.
            entry.update(location="not visible", value=None)
            entry.pop("register")
            return entry
        try:
            entry["value"] = reader.value(whole, None, value_bytes(value))
        except (gdb.error, ValueError, OverflowError):
            # Part of it cannot be read (a location in pieces, one of them
            # gone): nothing is said of its value.
            entry.update(location="not visible", value=None)
            entry.pop("register")
        return entry

    def reference(self, entry, value, frame, name, whole):
        """A reference: the debugger reads the referent's address from
        wherever the reference is kept (a register, a frame slot); the
        reference itself has no address of ours to show."""
        try:
            target = int(value.referenced_value().address)
        except (gdb.error, TypeError, ValueError):
            entry.update(location="not visible", value=None)
            return entry
        register = frame_register(frame, name) if frame is not None \
            else None
        entry["location"] = "register" if register else "no address"
        if register:
            entry["register"] = register
        t = whole.strip_typedefs()
        entry["value"] = {"kind": "reference", "type": typed.spelled(whole),
                          "address": None, "size": t.sizeof or POINTER_SIZE,
                          "target": target,
                          "pointee": typed.spelled(t.target())}
        return entry

    def bound_results(self, roots, frames, reader, results, named):
        """The results bound to a reference of ours: a temporary that
        initialises a reference lives until the reference's scope ends,
        so it is read while a reference in a running frame refers to it."""
        for result in results:
            self.returned[result["address"]] = result
        just = {result["address"] for result in results}
        found = []
        for root in roots:
            node = root.get("value") or {}
            address = node.get("target")
            if node.get("kind") != "reference" or address in just or \
                    address not in self.returned:
                continue
            result = self.returned[address]
            frame = next((f for f in frames if not f["inlined"]
                          and f["low"] <= address < f["high"]), None)
            # Only a reference declared in the scope that holds the
            # temporary extends its life; a parameter that refers to it
            # does not, and a result made in a variable is no temporary.
            if frame is None or root.get("argument") or \
                    root.get("scope") != frame["function"] or \
                    address in named:
                continue
            found.append({
                "name": f"{result['function']}'s result",
                "role": "result", "of": result["function"],
                "scope": frame["function"], "declared": None,
                "call_at": result["call_at"], "temporary": True,
                "bound_to": root["name"],
                "type": typed.spelled(result["type"]), "location": "memory",
                "value": reader.root(result["type"], address)})
            just.add(address)
        return found

    def temporaries_in(self, frames, reader, results):
        """The temporaries of our frames now: what a maker left (while the
        frame that called it runs), and a result just returned into its
        caller's frame, read there by its type."""
        # Kept while the frame that made them runs the same line: at
        # another line the full-expression may have ended.
        running = {(f["function"], f.get("high"), statement(f["frame"]))
                   for f in frames}
        self.temporaries = [t for t in self.temporaries
                            if (t["function"], t["high"], t["line"])
                            in running
                            and (t["block"] is None or t["block"] in
                                 self.live)]
        found = []
        for made in self.temporaries:
            base = {"scope": made["function"], "declared": None,
                    "call_at": made["call_at"], "temporary": True,
                    "location": "not visible"}
            roles = ["argument"] if len(made["arguments"]) == 1 else [
                f"argument {i + 1}" for i in range(len(made["arguments"]))]
            for role, spelling in zip(roles, made["arguments"]):
                found.append({**base, "name": f"{made['call']}'s {role}",
                              "role": role, "of": made["call"],
                              "type": spelling, "value": None})
            if made["block"] is None or made.get("named_result"):
                # The maker has not returned, or its result is a variable
                # of ours, followed as one.
                continue
            node = {"kind": made["owner"], "type": made["result"],
                    "address": None, "size": POINTER_SIZE,
                    "target": made["block"], "pointee": made["object"]}
            if made["made"] is not None and made["owner"] == "unique_ptr[]":
                # make_unique<T[]>(n): n objects, after the array cookie
                # where T has one.
                for target in (made["block"] + typed.COOKIE, made["block"]):
                    length = reader.array_new(made["made"], target,
                                              owned=True)
                    if length is not None:
                        node.update(target=target, length=length)
                        reader.follow_array(made["made"], target, length)
                        break
            elif made["made"] is not None:
                reader.follow(made["made"], made["block"])
            found.append({**base, "name": f"{made['call']}'s result",
                          "role": "result", "of": made["call"],
                          "type": made["result"], "value": node})
        # A result returned earlier is still there while the frame it was
        # returned to runs the same line (a later call of the same
        # full-expression, say, or header code inlined into that line), and
        # is read again as it now is.
        self.results = [kept for kept in self.results
                        if any(same_line(kept[1], now) for now in running)
                        and kept[0]["address"] not in
                        {result["address"] for result in results}]
        for result, _, role in self.results + [(r, None, None)
                                               for r in results]:
            frame = next((f for f in frames if not f["inlined"]
                          and f["low"] <= result["address"] < f["high"]),
                         None)
            if frame is None:
                # Not in a frame of ours: nothing is claimed of it.
                continue
            if result in results:
                where = (frame["function"], frame.get("high"),
                         statement(frame["frame"]))
                # A second call of the same function in one full-expression
                # leaves a second result beside the first: each keeps a
                # name of its own for as long as it lives.
                earlier = sum(1 for kept, at, _ in self.results
                              if kept["function"] == result["function"]
                              and at == where)
                role = f"result {earlier + 1}" if earlier else "result"
                self.results.append((result, where, role))
            found.append({
                "name": f"{result['function']}'s {role}",
                "role": role, "of": result["function"],
                "scope": frame["function"], "declared": None,
                "call_at": result["call_at"], "temporary": True,
                "type": typed.spelled(result["type"]), "location": "memory",
                "value": reader.root(result["type"], result["address"])})
        return found

    def our_frames(self):
        """Our functions on the stack, newest first, down to main: each
        with its stack range, where it has one of its own."""
        found = []
        frame = gdb.newest_frame()
        while frame is not None:
            function = frame.function()
            name = plain(function.name) if function else None
            if name in self.functions:
                entry = {"function": name, "frame": frame,
                         "block": frame.block(),
                         "inlined": frame.type() == gdb.INLINE_FRAME}
                if not entry["inlined"]:
                    entry["low"] = int(frame.read_register("sp"))
                    entry["high"] = frame_top(frame)
                found.append(entry)
                if name == "main":
                    break
            frame = frame.older()
        # An inlined frame shares the stack of the real frame around it.
        for index, entry in enumerate(found):
            if entry["inlined"]:
                real = next((f for f in found[index:] if not f["inlined"]),
                            None)
                entry["low"] = real["low"] if real else 0
                entry["high"] = real["high"] if real else 0
        return found


# The address in each heap key ("0x... type"), parsed once per key.
_HEAP_ADDRESSES = {}


def heap_address(key):
    found = _HEAP_ADDRESSES.get(key)
    if found is None:
        found = _HEAP_ADDRESSES[key] = int(key.split()[0], 16)
    return found


def value_bytes(value):
    """The bytes of a value the debugger holds in registers (a pointer, a
    number, or a small struct such as a std::string_view in two)."""
    t = value.type.strip_typedefs()
    if t.code == gdb.TYPE_CODE_STRUCT:
        # Base classes too: a unique_ptr's pointer is in a base of a base.
        data = bytearray(t.sizeof)
        for field in t.fields():
            if not hasattr(field, "bitpos"):
                continue
            at = field.bitpos // 8
            part = value_bytes(value[field])
            data[at:at + len(part)] = part
        return bytes(data)
    if t.code == gdb.TYPE_CODE_FLT:
        import struct
        return struct.pack("<d" if t.sizeof == 8 else "<f", float(value))
    number = int(value.cast(gdb.lookup_type("long long")))
    return (number & ((1 << (8 * t.sizeof)) - 1)).to_bytes(t.sizeof,
                                                            "little")


def guard_of(symbol):
    """The address of a function-local static's guard variable, where it
    has one: the Itanium ABI names it _ZGV followed by the static's own
    mangled name without its _Z, and sets its first byte once the static
    is constructed. A static initialised with a constant has none."""
    try:
        address = int(symbol.value().address)
    except (gdb.error, TypeError):
        return None
    demangle = gdb.parameter("print demangle")
    gdb.execute("set print demangle off")
    try:
        text = gdb.execute(f"info symbol {address:#x}", to_string=True)
    finally:
        gdb.execute(f"set print demangle {'on' if demangle else 'off'}")
    mangled = text.split()[0] if text.split() else ""
    if not mangled.startswith("_ZZ"):
        return None
    try:
        return int(gdb.parse_and_eval(f"(long long)&'_ZGV{mangled[2:]}'"))
    except gdb.error:
        # Named, and no guard: the compiler initialised it with a constant,
        # before anything ran.
        return CONSTANT


# A function-local static that needs no guard.
CONSTANT = "constant"


def constructed(symbol, whole, guard):
    """Whether a function-local static has been constructed: its guard's
    first byte; always, for one initialised with a constant; where its
    guard is not found, whether its bytes are other than the zeros static
    storage starts with."""
    inferior = gdb.selected_inferior()
    if guard == CONSTANT:
        return True
    if guard is not None:
        return bytes(inferior.read_memory(guard, 1)) != b"\0"
    try:
        address = int(symbol.value().address)
    except (gdb.error, TypeError):
        return False
    size = whole.strip_typedefs().sizeof
    return any(bytes(inferior.read_memory(address, size)))


def return_type(frame, function):
    """What a function returns, as its debug information says."""
    symbol = frame.function()
    if symbol is None or plain(symbol.name) != \
            function:
        symbol = gdb.lookup_global_symbol(function) or \
            gdb.lookup_static_symbol(function)
    try:
        result = symbol.type.target()
        return typed.spelled(result) if result.code != gdb.TYPE_CODE_VOID \
            else "void"
    except (AttributeError, RuntimeError, gdb.error):
        return "?"


def unborn(symbol, declared, here):
    """Whether a local (declared at "file:line") of a frame at here (file,
    line) is declared on a later line of that file: not constructed yet."""
    if symbol.is_argument or here is None or declared is None:
        return False
    file, _, line = declared.rpartition(":")
    return file == here[0] and int(line) > here[1]


def same_line(kept, now):
    """Whether a frame (function, high, (file, line)) still runs the line it
    ran when kept: the same line, or code of another file inlined there."""
    if kept[:2] != now[:2] or kept[2] is None or now[2] is None:
        return kept == now
    return kept[2] == now[2] or kept[2][0] != now[2][0]


def statement(frame):
    """The file and line a frame is at (for a caller, its call's line)."""
    try:
        where = frame.find_sal()
    except (gdb.error, RuntimeError):
        return None
    return (where.symtab.filename if where.symtab else None, where.line)


def in_memory(frame, function):
    """The type a function returns, where it is a class followed by type
    (returned in memory when it is not trivially copyable, such as
    std::string), else None."""
    symbol = frame.function()
    if symbol is None or plain(symbol.name) != function:
        symbol = gdb.lookup_global_symbol(function) or \
            gdb.lookup_static_symbol(function)
    try:
        result = symbol.type.target()
    except (AttributeError, RuntimeError, gdb.error):
        return None
    if result.strip_typedefs().code != gdb.TYPE_CODE_STRUCT or \
            typed.kind(result) is None:
        return None
    size = result.strip_typedefs().sizeof
    # Both x86-64 ABIs return a class that is not trivially copyable in
    # memory; a trivially copyable one only when it is too big (SysV) or
    # not a register's size (Windows).
    if owns_something(result) or size > 16 or (
            PLATFORM == "windows" and size not in (1, 2, 4, 8)):
        return result
    return None


def owns_something(gdb_type):
    """Whether a class holds a library type with a destructor of its own
    (so it is not trivially copyable)."""
    what = typed.kind(gdb_type)
    if what in ("string", "vector", "unique_ptr", "unique_ptr[]",
                "shared_ptr"):
        return True
    if what == "array":
        return owns_something(gdb_type.strip_typedefs().target())
    if what != "record":
        return False
    return any(owns_something(f.type)
               for f in gdb_type.strip_typedefs().fields()
               if hasattr(f, "bitpos") and not f.artificial)


# A vector's reallocating functions, as the debugger names their frames.
REALLOCATING = {"_M_realloc_insert", "_M_realloc_append", "_M_default_append",
                "reserve", "_M_shrink_to_fit", "shrink_to_fit"}


# The registers a callee may change without restoring them: in a caller's
# frame, their values are whatever the callee left.
CALLER_SAVED = {
    "linux": {"rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11"},
    "windows": {"rax", "rcx", "rdx", "r8", "r9", "r10", "r11"},
}


def real_frame(frame):
    """The frame itself, or for an inlined function the real frame whose
    registers it shares."""
    while frame is not None and frame.type() == gdb.INLINE_FRAME:
        frame = frame.older()
    return frame


def newest_real_frame():
    return real_frame(gdb.newest_frame())


def frame_top(frame):
    """A frame's canonical frame address: the top of the frame."""
    frame.select()
    info = gdb.execute("info frame", to_string=True)
    gdb.newest_frame().select()
    return int(info.split("frame at ")[1].split(":")[0], 16)


def inlined_into(function, files):
    """The functions of ours inlined into a function, each with where it is
    declared."""
    found = {}
    try:
        outer = function_block(function)
    except (gdb.error, RuntimeError):
        return found
    if outer is None:
        return found
    address = outer.start
    while address < outer.end:
        inner = gdb.block_for_pc(address)
        if inner is None:
            break
        block = inner
        while block is not None and block is not outer and \
                block.start >= outer.start:
            symbol = block.function
            ours = [f for f in files if symbol is not None
                    and symbol.symtab is not None
                    and symbol.symtab.filename.endswith(f)]
            if ours and not of_the_library(symbol.name):
                name = plain(symbol.name)
                where = declared_in(files, name, symbol.line, ours[0])
                if where is not None and name != function:
                    found.setdefault(name, where)
            block = block.superblock
        # Blocks nest and may start inside a larger one: every address is
        # looked at (a function of ours is a few thousand bytes at most).
        address += 1
    return found


def own_block(inner, outer):
    """Whether a block is the function's own, not the body of a function
    inlined into it."""
    while inner is not None and inner.start >= outer.start:
        if inner.function is not None:
            return inner.start == outer.start and inner.end == outer.end \
                and inner.function.name == outer.function.name
        inner = inner.superblock
    return False


def take_locals(block, names, found):
    """Adds a block's parameters and locals to found, each name once. Names
    the compiler makes (a range-for's __for_begin) are not ours to
    follow."""
    for symbol in block:
        if (symbol.is_variable or symbol.is_argument) and \
                symbol.name not in names and \
                not symbol.name.startswith("__"):
            names.add(symbol.name)
            found.append(symbol)


def nested_locals(block):
    """The parameters and locals of a function's block and of every block
    inside it."""
    found, names = [], set()
    take_locals(block, names, found)
    # gdb gives no list of a block's inner blocks: they are found by
    # their code addresses.
    address = block.start
    while address < block.end:
        inner = gdb.block_for_pc(address)
        if inner is None:
            break
        if inner.start >= block.start and own_block(inner, block):
            take_locals(inner, names, found)
        # Blocks nest and may start inside a larger one: every address is
        # looked at (a function of ours is a few thousand bytes at most).
        address += 1
    return found


def every_local(block):
    """The parameters and locals of a block and the blocks around it, up to
    its function's own."""
    found, names = [], set()
    while block is not None:
        take_locals(block, names, found)
        if block.function is not None:
            break
        block = block.superblock
    return found


def register_ranges(function):
    """The code ranges of a function where the debug information keeps one
    of its locals in a register, as (first address, name)."""
    text = gdb.execute(f"info scope {function}", to_string=True)
    found = []
    starts = InstructionStarts()
    for name, body in re.findall(r"^Symbol (\w+) is (.*?)(?=^Symbol |\Z)",
                                 text, re.MULTILINE | re.DOTALL):
        for low, high in re.findall(r"Range (0x[0-9a-f]+)-(0x[0-9a-f]+): "
                                    r"a variable in \$\w+", body):
            # GCC starts a range that a call's result opens one byte before
            # the call returns, inside the call instruction: a breakpoint
            # there would overwrite the call's operand.
            first = starts.first_from(int(low, 16))
            if first is not None and first < int(high, 16):
                found.append((first, name))
    return found


class InstructionStarts:
    """Where instructions begin, read from the disassembly of the function
    that holds an address (each function disassembled once)."""

    def __init__(self):
        self.known = []

    def first_from(self, address):
        """The first instruction that begins at or after address within
        its function, or None past the function's last one."""
        for starts in self.known:
            if starts[0] <= address <= starts[-1]:
                break
        else:
            try:
                listing = gdb.execute(f"disassemble {address:#x}",
                                      to_string=True)
            except gdb.error:
                return None
            starts = sorted(int(match, 16) for match in re.findall(
                r"^(?:=>)?\s+(0x[0-9a-f]+) <.*?>:", listing, re.MULTILINE))
            if not starts:
                return None
            self.known.append(starts)
        return next((start for start in starts if start >= address), None)


def frame_register(frame, name):
    """The register that holds a local at the frame's code address, as its
    debug information says (info address), or None where it names none."""
    frame.select()
    try:
        text = gdb.execute(f"info address {name}", to_string=True)
    except gdb.error:
        return None
    finally:
        gdb.newest_frame().select()
    # A caller's frame is looked up at its call instruction.
    pc = frame.pc() - (0 if frame == gdb.newest_frame() else 1)
    for low, high, where in re.findall(
            r"Range (0x[0-9a-f]+)-(0x[0-9a-f]+): ([^\n]*)", text):
        if int(low, 16) <= pc < int(high, 16):
            found = re.search(r"a variable in \$(\w+)", where)
            return found.group(1) if found else None
    found = re.search(r"is a variable in \$(\w+)", text)
    return found.group(1) if found else None


def thrown_at(chains, addresses):
    """Where an exception that nothing caught was thrown: our innermost
    line below the runtime's __cxa_throw on the stack, or None."""
    for depth, address in enumerate(addresses):
        if any(function.split("(")[0] in ("__cxa_throw", "_Unwind_RaiseException")
               for function, _ in chains.get(address, [])):
            return first_of_ours(chains, addresses[depth + 1:])[0]
    return None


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



# The library functions that make one object in a block of their own and
# return its owner by value, with the owner's type for the object's T.
MAKERS = {"std::make_unique": "std::unique_ptr<{}>"}


def template_arguments(name):
    """A function template's name and arguments as the debugger spells a
    call of it: std::make_unique<Person2, Person2>(Person2&&) gives
    ("std::make_unique", ["Person2", "Person2"])."""
    start = name.find("<")
    if start < 0:
        return name.split("(")[0], []
    arguments, depth, current = [], 0, ""
    for character in name[start + 1:]:
        if character == "<":
            depth += 1
        elif character == ">":
            if depth == 0:
                arguments.append(current.strip())
                return name[:start], arguments
            depth -= 1
        elif character == "," and depth == 0:
            arguments.append(current.strip())
            current = ""
            continue
        current += character
    return name[:start], []


def known_type(spelling):
    try:
        return gdb.lookup_type(spelling)
    except gdb.error:
        return None


def made_by_library(name):
    """What a maker's call leaves in its caller's frame, from its template
    arguments: make_unique<T, Args...> takes each Args&&, so an Args that
    is a class and not a reference is a temporary materialised for it, and
    it returns a temporary owner of the new T."""
    template, arguments = template_arguments(name or "")
    if template not in MAKERS or not arguments:
        return None
    # make_unique<T[]>(n) makes n objects owned by a unique_ptr<T[]>.
    array = re.fullmatch(r"(.*?)\s*\[\]", arguments[0])
    made = known_type(array.group(1) if array else arguments[0])
    object_ = typed.spelled(made) if made is not None else arguments[0]
    result = MAKERS[template].format(f"{object_}[]" if array else object_)
    materialised = []
    for spelling in arguments[1:]:
        argument = known_type(spelling)
        if argument is not None and typed.kind(argument) in (
                "record", "string", "vector", "unique_ptr", "unique_ptr[]",
                "shared_ptr"):
            materialised.append(typed.spelled(argument))
    # Args&& with an lvalue reference for Args collapses to that lvalue
    # reference: the argument is bound as it is, and a T is copied from it.
    lvalue = len(arguments) == 2 and arguments[1].endswith("&") and \
        not arguments[1].endswith("&&")
    return {"call": template.split("::")[-1], "made": made,
            "owner": "unique_ptr[]" if array else "unique_ptr",
            "object": object_, "result": result,
            "parameter": arguments[1] if lvalue else f"{arguments[1]}&&"
            if len(arguments) == 2 else None, "arguments": materialised,
            "lvalue": lvalue,
            "construction": "copy" if lvalue and made is not None and
            re.sub(r"\bconst\b|&", "", arguments[1]).strip() == object_
            else construction(made) if made is not None else None}


def source_body(lines, first):
    """A function's body as its source writes it, from its definition's
    line to the brace that closes it (braces inside quotes aside); None
    where it does not close."""
    text = "\n".join(lines[first:])
    depth, quoted, started = 0, None, None
    for position, character in enumerate(text):
        if quoted:
            if character == quoted and text[position - 1] != "\\":
                quoted = None
        elif character in "\"'":
            quoted = character
        elif character == "{":
            depth += 1
            started = position if started is None else started
        elif character == "}":
            depth -= 1
            if depth == 0 and started is not None:
                return text[started:position + 1]
    return None


class Counting(gdb.Breakpoint):
    """Counts each time a constructor of ours starts, without stopping."""

    def __init__(self, location, counts, kind):
        super().__init__(location, internal=True)
        self.counts, self.kind = counts, kind

    def stop(self):
        self.counts[self.kind] += 1
        return False


def classes_of_ours(types):
    """The classes outside namespace std that the variables' types hold,
    directly or as a template's arguments (a vector's element type)."""
    found, seen = [], set()
    pending = list(types)
    while pending:
        t = pending.pop()
        try:
            t = t.strip_typedefs()
        except (gdb.error, AttributeError):
            continue
        while t.code in (gdb.TYPE_CODE_PTR, gdb.TYPE_CODE_ARRAY,
                         gdb.TYPE_CODE_REF, gdb.TYPE_CODE_RVALUE_REF):
            t = t.target().strip_typedefs()
        name = t.tag or t.name or ""
        if t.code != gdb.TYPE_CODE_STRUCT or not name or name in seen:
            continue
        seen.add(name)
        if not name.startswith(("std::", "__gnu_cxx::")):
            found.append(name)
            continue
        for i in range(4):
            try:
                argument = t.template_argument(i)
            except (gdb.error, RuntimeError, TypeError):
                break
            if isinstance(argument, gdb.Type):
                pending.append(argument)
    return sorted(found)


def aggregate_members(gdb_type):
    """The data members, in order, of a class that is an aggregate as its
    debug information declares it: no user-declared constructor, no base,
    no virtual function and no private or protected member. None for any
    other type, or where that cannot be read."""
    t = gdb_type.strip_typedefs()
    name = t.tag or t.name or ""
    if typed.kind(t) != "record" or not name or t.code != gdb.TYPE_CODE_STRUCT:
        return None
    try:
        text = gdb.execute(f"ptype {name}", to_string=True)
        fields = t.fields()
    except gdb.error:
        return None
    plain_name = re.escape(name.split("::")[-1].split("<")[0])
    if any(f.is_base_class for f in fields) or \
            re.search(rf"(?<![~\w]){plain_name}\(|\bvirtual\b", text) or \
            re.search(r"^\s*(private|protected):", text, re.MULTILINE):
        return None
    return [f.name for f in fields if hasattr(f, "bitpos") and f.name]


def construction(gdb_type):
    """How an object of a class is constructed from an rvalue of its own
    type: "move" where it has a move constructor (declared, or implicit
    because it declares no destructor and no copy operation), else "copy"
    (the copy constructor binds to the rvalue)."""
    t = gdb_type.strip_typedefs()
    name = t.tag or t.name or ""
    if typed.kind(t) != "record" or not name:
        return None
    try:
        text = gdb.execute(f"ptype {name}", to_string=True)
    except gdb.error:
        return None
    # Inside a class template ptype spells the class with or without its
    # template arguments (~Record(), Record(const Record<long> &)).
    base = re.escape(re.sub(r"<.*", "", name.split("::")[-1]))
    spelled = rf"{base}(?:<[^()]*>)?"
    copied = rf"(?:const {spelled} ?&|{spelled} const ?&)"
    if re.search(rf"\b{base}\((?:const )?{spelled} ?&&\)", text):
        return "move"
    # Only a destructor, a copy constructor or a copy or move assignment
    # that the class declares takes the implicit move constructor away;
    # an assignment from another type does not.
    if re.search(rf"~{base}\(|\b{base}\({copied}\)|"
                 rf"operator=\((?:{copied}|{spelled} ?&&)\)", text):
        return "copy"
    return "move"


def main():
    program = gdb.current_progspace().filename
    run = Run(program)
    profile = None
    if os.environ.get("WHERE_RECORDS_PROFILE"):
        # For bench/: where the collector's time goes, by function.
        import cProfile
        profile = cProfile.Profile()
        profile.enable()
    try:
        facts = run.observe()
    except typed.NotFollowed as error:
        facts = {"error": str(error), "refused": True}
        if not run.exited():
            gdb.execute("kill", to_string=True)
    except Exception as error:  # whatever went wrong, the caller is told
        facts = {"error": str(error) if isinstance(error, (Failure, gdb.error))
                 else f"{type(error).__name__}: {error}"}
        if not run.exited():
            gdb.execute("kill", to_string=True)
    if profile is not None:
        profile.disable()
        profile.dump_stats(os.environ["WHERE_RECORDS_PROFILE"])
        import resource
        used = resource.getrusage(resource.RUSAGE_SELF)
        with open(os.environ["WHERE_RECORDS_PROFILE"] + ".cpu", "w") as f:
            f.write(f"{used.ru_utime + used.ru_stime:.2f}\t"
                    f"{used.ru_maxrss}\n")
    with open(os.environ["WHERE_RECORDS_FACTS"], "w") as f:
        # Made in one piece and unindented, json writes in C: at a few
        # hundred stops the facts took longer to write than the run.
        f.write(json.dumps(facts))
    if profile is not None:
        with open(os.environ["WHERE_RECORDS_PROFILE"] + ".facts.json",
                  "w") as f:
            f.write(json.dumps(facts))
    gdb.execute("quit 1" if "error" in facts else "quit 0")


main()
