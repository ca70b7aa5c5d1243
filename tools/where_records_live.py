"""gdb script behind tools/where-records-live: runs the optimized program,
stops once after each of its three stages, and tells for every record and
store where it lies, by the process's own memory map at that moment.

Run as: gdb -batch -nx -ex "python JSON_OUT = 'FILE' or None" -x THIS --args
PROGRAM 3>&1 >/dev/null. Writes the table to descriptor 3; with JSON_OUT set,
also writes what it saw to that file.
"""

import json
import os

import gdb

STAGES = ["storePerson", "addToGlobal", "addToGlobalSlice"]


class Failure(Exception):
    pass


def value_at(address, type_name):
    return gdb.parse_and_eval(f"*({type_name}*){address:#x}")


def read_person(address):
    """A Person2's fields, read from the program's memory. The name is read
    through libstdc++'s string layout, as its own gdb printers do."""
    record = value_at(address, "Person2")
    name = record["Name"]
    length = int(name["_M_string_length"])
    data = int(name["_M_dataplus"]["_M_p"])
    text = bytes(gdb.selected_inferior().read_memory(data, length))
    return {"Name": text.decode("utf-8", "replace"), "Age": int(record["Age"])}


def held_address(address):
    """The address that a std::unique_ptr<Person2> at address holds: with the
    default deleter it is nothing but that address."""
    return int(value_at(address, "Person2 *"))


class Memory:
    """The process's memory map and main's frame, read at one stop."""

    def __init__(self, program):
        pid = gdb.selected_inferior().pid
        self.program = os.path.realpath(program)
        self.mappings = []
        with open(f"/proc/{pid}/maps") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                start, end = (int(x, 16) for x in fields[0].split("-"))
                path = fields[5].strip() if len(fields) > 5 else ""
                self.mappings.append((start, end, fields[1], path))
        frame = gdb.selected_frame()
        while frame is not None and frame.name() != "main":
            frame = frame.older()
        if frame is None:
            raise Failure("main's frame is not on the stack")
        self.main_low = int(frame.read_register("sp"))
        frame.select()
        info = gdb.execute("info frame", to_string=True)
        # "frame at ADDRESS" is main's canonical frame address: the top of
        # its frame.
        self.main_high = int(info.split("frame at ")[1].split(":")[0], 16)

    def region(self, address):
        for start, end, perms, path in self.mappings:
            if start <= address < end:
                break
        else:
            return {"region": "unmapped", "mapping": ""}
        mapping = f"{start:x}-{end:x} {perms} {path}".rstrip()
        if path == "[stack]":
            inside = self.main_low <= address < self.main_high
            name = "main's frame" if inside else "stack"
        elif path == "[heap]":
            name = "heap"
        elif path == self.program and "w" in perms:
            name = "static data"
        elif path == self.program:
            name = "program image"
        else:
            name = "other"
        return {"region": name, "mapping": mapping}


def place(memory, what, address, value=None, **extra):
    entry = {"what": what, "address": address, **memory.region(address)}
    if value is not None:
        entry["value"] = value
    entry.update(extra)
    return entry


def slice_state():
    vector = gdb.parse_and_eval("globalPersonSlice")["_M_impl"]
    start = int(vector["_M_start"])
    finish = int(vector["_M_finish"])
    end = int(vector["_M_end_of_storage"])
    entry_size = vector["_M_start"].type.target().sizeof
    records = [held_address(start + i * entry_size)
               for i in range((finish - start) // entry_size)]
    return {"storage": start, "length": len(records),
            "capacity": (end - start) // entry_size, "records": records}


class AllocationWatch(gdb.Breakpoint):
    """Notes the sequence's state at each allocation. Any growth allocates
    its new storage first, so every growth lies between two notes and shows
    as a change of storage, however the optimizer ordered the stores."""

    def __init__(self):
        super().__init__("operator new", internal=True)
        self.enabled = False
        self.states = []

    def stop(self):
        self.states.append(slice_state())
        return False


def run_to(function, stop_number):
    """Runs until the next call of function, then on until it returns to
    main: the stage is over."""
    if gdb.selected_inferior().pid == 0:
        raise Failure(f"the program ended before stop {stop_number} "
                      f"(after {function})")
    gdb.execute("continue", to_string=True)
    frame = gdb.selected_frame() if gdb.selected_inferior().pid else None
    if frame is None or frame.name() != function:
        raise Failure(f"stop {stop_number} (after {function}) was never "
                      "reached")
    gdb.execute("finish", to_string=True)
    return gdb.history(0)


def observe(program):
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    # The run gets the address randomization that any run gets.
    gdb.execute("set disable-randomization off")
    for function in STAGES:
        gdb.Breakpoint(function, internal=True)
    watch = AllocationWatch()
    gdb.execute("starti > /dev/null", to_string=True)
    stops = []

    stored_p = int(run_to("storePerson", 1))
    memory = Memory(program)
    driver = place(memory, "the driver's record", stored_p,
                   read_person(stored_p))
    stops.append({"after": "storePerson", "places": [
        driver, {"what": "storedP", "value": stored_p,
                 "note": "the driver's record's own address"}]})

    run_to("addToGlobal", 2)
    memory = Memory(program)
    store = int(gdb.parse_and_eval("&globalPerson"))
    bob = held_address(store)
    stops.append({"after": "addToGlobal", "places": [
        place(memory, "globalPerson", store, holds=bob),
        place(memory, "*globalPerson", bob, read_person(bob)),
        place(memory, "the driver's record", stored_p,
              read_person(stored_p))]})

    before = slice_state()
    watch.enabled = True
    run_to("addToGlobalSlice", 3)
    watch.enabled = False
    after = slice_state()
    memory = Memory(program)
    states = [before] + watch.states + [after]
    growths = []
    for old, new in zip(states, states[1:]):
        if new["storage"] != old["storage"]:
            growths.append({
                "storage_before": old["storage"],
                "capacity_before": old["capacity"],
                "storage_after": new["storage"],
                "capacity_after": new["capacity"],
                "storage_after_region": memory.region(new["storage"])
                if new["storage"] else None,
                "records_before": old["records"],
                "records_after": new["records"][:len(old["records"])]})
    sequence = int(gdb.parse_and_eval("&globalPersonSlice"))
    places = [place(memory, "globalPersonSlice", sequence,
                    length=after["length"], capacity=after["capacity"],
                    storage=after["storage"]),
              place(memory, "its storage", after["storage"])]
    for i, address in enumerate(after["records"]):
        places.append(place(memory, f"*globalPersonSlice[{i}]", address,
                            read_person(address)))
    bob_now = held_address(store)
    places.append(place(memory, "*globalPerson", bob_now,
                        read_person(bob_now)))
    places.append(place(memory, "the driver's record", stored_p,
                        read_person(stored_p)))
    stops.append({"after": "addToGlobalSlice", "places": places,
                  "growths": growths})

    gdb.execute("continue", to_string=True)
    exit_code = gdb.parse_and_eval("$_exitcode")
    status = None if exit_code.type.code == gdb.TYPE_CODE_VOID \
        else int(exit_code)
    return {"program": os.path.realpath(program), "stops": stops,
            "exit_status": status}


def text_form(value):
    return "{Name:%s Age:%d}" % (value["Name"], value["Age"])


def show(seen, out):
    def say(text=""):
        print(text, file=out)

    say(f"Where the records live in a run of {seen['program']}")
    say("(regions from the process's /proc/<pid>/maps at each stop)")
    for number, stop in enumerate(seen["stops"], 1):
        say(f"\nStop {number}: after {stop['after']}")
        say(f"  {'':24}{'address':>16}  {'region':<14}value")
        mappings = {}
        for entry in stop["places"]:
            if "region" not in entry:
                say(f"  {entry['what']:<24}{entry['value']:>#16x}  "
                    f"{'':<14}= {entry['note']}")
                continue
            mappings.setdefault(entry["region"], entry["mapping"])
            if "holds" in entry:
                value = f"-> {entry['holds']:#x}"
            elif "length" in entry:
                value = (f"length {entry['length']}, capacity "
                         f"{entry['capacity']}, storage "
                         f"{entry['storage']:#x}")
            elif "value" in entry:
                value = text_form(entry["value"])
            else:
                value = ""
            say(f"  {entry['what']:<24}{entry['address']:>#16x}  "
                f"{entry['region']:<14}{value}".rstrip())
        for count, growth in enumerate(stop.get("growths", []), 1):
            old = growth["storage_before"]
            kept = growth["records_before"]
            line = (f"  growth {count}: capacity {growth['capacity_before']}"
                    f" -> {growth['capacity_after']}, storage "
                    f"{f'{old:#x}' if old else '(none)'} -> "
                    f"{growth['storage_after']:#x}")
            if kept:
                verdict = ("stays put" if len(kept) == 1 else "stay put") \
                    if growth["records_after"] == kept else "MOVED"
                line += (f"; record{'s' if len(kept) > 1 else ''} "
                         f"{', '.join(f'{a:#x}' for a in kept)} {verdict}")
            say(line)
        say("  regions: " + "; ".join(f"{name} in {mapping}"
                                      for name, mapping in mappings.items()))
    say(f"\nThe program exited with status {seen['exit_status']}.")


def main():
    # The table goes to descriptor 3, which the caller points at its own
    # output; gdb's reports of each stop go where the caller sends them.
    out = open(3, "w", encoding="utf-8", closefd=False)
    program = gdb.current_progspace().filename
    try:
        seen = observe(program)
    except (Failure, gdb.error) as error:
        print(f"where-records-live: {error}", file=out)
        out.flush()
        if gdb.selected_inferior().pid:
            gdb.execute("kill", to_string=True)
        gdb.execute("quit 1")
        return
    show(seen, out)
    out.flush()
    if JSON_OUT:  # noqa: F821 - set by the caller with -ex
        with open(JSON_OUT, "w") as f:  # noqa: F821
            json.dump(seen, f, indent=1)


main()
