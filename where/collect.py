"""gdb script behind tools/where-records-live: runs the optimized program,
stops once after each of its three stages and writes down, as JSON, the facts
that decide where each record lies. It decides nothing itself:
where/report.py reads the facts and draws the conclusions, the
same way for every platform.

The facts:
- the executable's own writable sections, from its section table;
- every block that the program's allocation functions (operator new and
  operator delete) handed out and took back, in order;
- at each stop, main's frame (its stack pointer and frame address), the
  things to place (records, stores, the sequence's storage) with their
  values, and the operating system's own view of each of their addresses;
- during the third stage, the sequence's state at each allocation, so that
  every growth of its storage can be followed.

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

import gdb

STAGES = ["storePerson", "addToGlobal", "addToGlobalSlice"]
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


def read_person(address):
    """A Person2's fields, read through its debug type. The name is read
    through libstdc++'s string layout, as its own gdb printers do."""
    record = gdb.parse_and_eval(f"*(Person2*){address:#x}")
    name = record["Name"]
    length = int(name["_M_string_length"])
    data = int(name["_M_dataplus"]["_M_p"])
    text = bytes(gdb.selected_inferior().read_memory(data, length))
    return {"Name": text.decode("utf-8", "replace"), "Age": int(record["Age"])}


def symbol_address(name):
    return int(gdb.parse_and_eval(f"(long long)&{name}"))


def sequence_state(sequence):
    start, finish, end = (read_pointer(sequence + i * POINTER_SIZE)
                          for i in range(3))
    records = [read_pointer(start + i * POINTER_SIZE)
               for i in range((finish - start) // POINTER_SIZE)]
    return {"storage": start, "length": len(records),
            "capacity": (end - start) // POINTER_SIZE, "records": records}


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


class LinuxView:
    """The kernel's view: the mapping in /proc/<pid>/maps that holds an
    address."""

    def __init__(self, program):
        self.program = os.path.realpath(program)

    def at(self, address):
        pid = gdb.selected_inferior().pid
        with open(f"/proc/{pid}/maps") as maps:
            for line in maps:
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

    def __init__(self):
        tib = gdb.parse_and_eval("*$_tlb")
        self.stack_low = int(tib["current_bottom_of_stack"])
        self.stack_high = int(tib["current_top_of_stack"])
        self.heap = int(gdb.parse_and_eval(
            "((long long (*)(void))_get_heap_handle)()"))
        # The executable is the image that holds main's code.
        self.image_base = self.query(symbol_address("main"))[1]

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
    def __init__(self, program):
        self.program = program
        self.entries = {}
        self.watches = []
        self.allocations = []
        self.sequence = None
        self.sequence_states = []
        self.view = None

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
        for function in STAGES:
            gdb.Breakpoint(function, internal=True)
        self.entries = allocation_functions()
        self.watches = [gdb.Breakpoint(f"*{address:#x}", internal=True)
                        for address in self.entries]

    def exited(self):
        return gdb.selected_inferior().pid == 0

    def note_sequence(self):
        if self.sequence is not None:
            self.sequence_states.append(
                {"events": len(self.allocations),
                 **sequence_state(self.sequence)})

    def run_to(self, function, stop_number):
        """Runs until function has been called and has returned to main,
        noting every allocation and release on the way. Returns what the
        function returned."""
        back, back_address = None, None
        while True:
            if self.exited():
                raise Failure(f"the program ended before stop {stop_number} "
                              f"(after {function})")
            gdb.execute("continue", to_string=True)
            if self.exited():
                continue
            pc = int(gdb.parse_and_eval("$pc"))
            if pc in self.entries:
                self.note_allocation(self.entries[pc])
            elif back is not None and pc == back_address:
                back.delete()
                return int(gdb.parse_and_eval("(unsigned long long)$rax"))
            elif back is None and gdb.selected_frame().name() == function:
                # Allocations inside the stage stop the run too, so the
                # stage's return is a breakpoint of its own, not a finish.
                back_address = gdb.selected_frame().older().pc()
                back = gdb.Breakpoint(f"*{back_address:#x}", internal=True)
            else:
                raise Failure(f"stop {stop_number} (after {function}) was "
                              "never reached; the program stopped in "
                              f"{gdb.selected_frame().name()}")

    def note_allocation(self, kind):
        argument = int(gdb.parse_and_eval(
            f"(unsigned long long){FIRST_ARGUMENT}"))
        if kind == "new":
            gdb.execute("finish", to_string=True)
            address = int(gdb.parse_and_eval("(unsigned long long)$rax"))
            self.allocations.append({"op": "new", "address": address,
                                     "size": argument})
            # A growth moves the entries and releases the old storage before
            # the sequence points at the new one; between those steps the
            # sequence holds moved-from entries, so it is noted only here.
            self.note_sequence()
        elif argument:
            self.allocations.append({"op": "delete", "address": argument})

    def main_frame(self):
        frame = gdb.selected_frame()
        while frame is not None and frame.name() != "main":
            frame = frame.older()
        if frame is None:
            raise Failure("main's frame is not on the stack")
        low = int(frame.read_register("sp"))
        frame.select()
        info = gdb.execute("info frame", to_string=True)
        # "frame at ADDRESS" is main's canonical frame address: the top of
        # its frame.
        high = int(info.split("frame at ")[1].split(":")[0], 16)
        return {"low": low, "high": high}

    def stop(self, after, things):
        if self.view is None:
            self.view = (LinuxView(self.program) if PLATFORM == "linux"
                         else WindowsView())
        views = {}
        for thing in things:
            for key in ("address", "storage"):
                if thing.get(key):
                    views[f"{thing[key]:#x}"] = self.view.at(thing[key])
        return {"after": after, "events": len(self.allocations),
                "frame": self.main_frame(), "things": things, "os": views}

    def observe(self):
        self.start()
        stops = []
        stored_p = self.run_to("storePerson", 1)
        driver = {"what": "the driver's record", "address": stored_p,
                  "value": read_person(stored_p)}
        stops.append(self.stop("storePerson", [
            driver, {"what": "storedP", "value": stored_p,
                     "note": "the driver's record's own address"}]))

        self.run_to("addToGlobal", 2)
        store = symbol_address("globalPerson")
        bob = read_pointer(store)
        stops.append(self.stop("addToGlobal", [
            {"what": "globalPerson", "address": store, "holds": bob},
            {"what": "*globalPerson", "address": bob,
             "value": read_person(bob)},
            {"what": "the driver's record", "address": stored_p,
             "value": read_person(stored_p)}]))

        self.sequence = symbol_address("globalPersonSlice")
        self.note_sequence()
        self.run_to("addToGlobalSlice", 3)
        self.note_sequence()
        state = sequence_state(self.sequence)
        things = [{"what": "globalPersonSlice", "address": self.sequence,
                   "length": state["length"], "capacity": state["capacity"],
                   "storage": state["storage"]},
                  {"what": "its storage", "address": state["storage"]}]
        for i, address in enumerate(state["records"]):
            things.append({"what": f"*globalPersonSlice[{i}]",
                           "address": address, "value": read_person(address)})
        bob_now = read_pointer(store)
        things.append({"what": "*globalPerson", "address": bob_now,
                       "value": read_person(bob_now)})
        things.append({"what": "the driver's record", "address": stored_p,
                       "value": read_person(stored_p)})
        stops.append(self.stop("addToGlobalSlice", things))

        for watch in self.watches:
            watch.delete()
        gdb.execute("continue", to_string=True)
        exit_code = gdb.parse_and_eval("$_exitcode")
        status = (None if exit_code.type.code == gdb.TYPE_CODE_VOID
                  else int(exit_code))
        with open(os.environ["WHERE_RECORDS_OUTPUT"], "rb") as f:
            output = f.read().decode("utf-8", "replace")
        return {"platform": PLATFORM, "program": self.program,
                "output": output,
                "sections": writable_sections(),
                "allocations": self.allocations,
                "sequence_states": self.sequence_states,
                "stops": stops, "exit_status": status}


def main():
    program = gdb.current_progspace().filename
    run = Run(program)
    try:
        facts = run.observe()
    except Exception as error:  # whatever went wrong, the caller is told
        facts = {"error": str(error) if isinstance(error, (Failure, gdb.error))
                 else f"{type(error).__name__}: {error}"}
        if not run.exited():
            gdb.execute("kill", to_string=True)
    with open(os.environ["WHERE_RECORDS_FACTS"], "w") as f:
        json.dump(facts, f, indent=1)
    gdb.execute("quit 1" if "error" in facts else "quit 0")


main()
