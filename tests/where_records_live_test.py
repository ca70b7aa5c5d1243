"""Runs tools/where-records-live as a learner would and checks each claim
about where the records live against what it read from the running program.

Usage: where_records_live_test.py TOOL [--windows]
With --windows it reports on the Windows program under Wine and also checks
that the debug server was never reachable from outside its namespace and
that nothing was left running; otherwise on the native program built with
the compiler that CXX names.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

import where_records_page_check
import where_timeline_check

TOOL = None
TOOL_ARGS = []
DEBUG_SERVERS = re.compile(r"gdbserver|winedbg|wineserver", re.IGNORECASE)


def run_tool(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=900)


class ListenerWatch:
    """Polls this namespace's listening sockets while the tool runs and keeps
    every one that belongs to a debug server."""

    def __init__(self):
        self.seen = set()
        self.polls = 0
        self.failure = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch)

    def watch(self):
        # A watch that cannot run ss says so, rather than seeing nothing.
        while not self.done.wait(0.05):
            try:
                listening = subprocess.run(["ss", "-ltnupH"],
                                           capture_output=True, text=True)
            except OSError as error:
                self.failure = f"ss could not run: {error}"
                return
            if listening.returncode != 0:
                self.failure = f"ss failed: {listening.stderr.strip()}"
                return
            self.polls += 1
            self.seen.update(line for line in listening.stdout.splitlines()
                             if DEBUG_SERVERS.search(line))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def processes_of_prefix(prefix, top):
    """Processes still running with the tool's Wine prefix, or debuggers
    started in the checkout top (other checkouts' runs are not ours)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            folder = os.path.realpath(f"/proc/{pid}/cwd")
        except OSError:
            continue
        debugger = re.search(rb"\bgdb|gdbserver", cmdline) and \
            folder == os.path.realpath(top)
        if state != "Z" and (b"WINEPREFIX=" + prefix.encode() in environ
                             or debugger):
            found.append(f"{pid}: {cmdline.decode(errors='replace')}")
    return found


def assert_layout_told(test, seen):
    """The step that initialises p says how a Person2 lies in memory, in
    the run's own numbers: sizeof as the debugger read p's size, the
    members in order up to its end, and the string's inline buffer."""
    step = next(s for s in seen["steps"] if s["caption"]["en"].startswith(
        "p, a local variable of type Person2"))
    p = next(x for x in step["places"] if x["what"] == "p")
    layers = {}
    for sentence in step["sentences"]:
        for key, words in (("run", "On this platform Person2 takes"),
                           ("cxx", "C++ lays out data members"),
                           ("lib", "A libstdc++ std::string takes")):
            if sentence["en"].startswith(words):
                layers[key] = sentence
    test.assertEqual({k: v["layer"] for k, v in layers.items()},
                     {"run": "build", "cxx": "language", "lib": "library"})
    found = re.fullmatch(
        r"On this platform Person2 takes (\d+) bytes \(sizeof\(Person2\)\): "
        r"Name \(std::string, (\d+) bytes\) at offset 0 and Age "
        r"\(int64_t, 8 bytes\) at offset (\d+)\.", layers["run"]["en"])
    test.assertTrue(found, layers["run"]["en"])
    size, name, age = map(int, found.groups())
    test.assertEqual(size, p["size"])
    test.assertEqual((name, age + 8), (age, size))
    test.assertIn(f"Person2 占 {size} 字节（sizeof(Person2)）",
                  layers["run"]["zh"])
    # The characters fit, so the pointer leads into the buffer inside
    # Name: 16 bytes for 15 characters and the null, in the string's end.
    test.assertIn(f"A libstdc++ std::string takes {name} bytes: a pointer to "
                  f"its characters and its length, then, at offset "
                  f"{name - 16}, a buffer of 16 bytes for up to 15 "
                  "characters", layers["lib"]["en"])
    test.assertIn("p.Name 的字符就放在这块缓冲区里", layers["lib"]["zh"])
    test.assertIn("C++ 按声明的顺序摆放", layers["cxx"]["zh"])


class WhereRecordsLiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = tempfile.TemporaryDirectory()
        with tempfile.TemporaryDirectory() as folder, \
                ListenerWatch() as cls.listeners:
            # The file name reaches the debugger as data: a quote or a line
            # feed in it is just part of the name.
            path = os.path.join(folder, "seen 'it'\nall.json")
            cls.page = os.path.join(cls.pages.name, "where.html")
            cls.result = run_tool("--html", cls.page, *TOOL_ARGS,
                                  "--json", path)
            if cls.result.returncode != 0:
                raise AssertionError("the tool failed:\n" + cls.result.stdout
                                     + cls.result.stderr)
            with open(path) as f:
                cls.seen = json.load(f)
        cls.stops = {stop["after"]: stop for stop in cls.seen["stops"]}
        cls.steps = cls.seen.get("steps", [])

    @classmethod
    def tearDownClass(cls):
        cls.pages.cleanup()

    def test_the_page_shows_the_run_in_a_browser(self):
        shots = os.environ.get("WHERE_RECORDS_SHOTS",
                               os.path.join(self.pages.name, "shots"))
        shots = os.path.join(shots, self.seen["platform"])
        where_records_page_check.check_page(self.page, self.seen, shots)
        print(f"\nscreenshots of each step: {shots}", file=sys.stderr)

    def place(self, stop, what):
        places = [p for p in self.stops[stop]["places"] if p["what"] == what]
        self.assertEqual(len(places), 1, f"{what} at the stop after {stop}")
        return places[0]

    def assert_record(self, place, region, name, age):
        self.assertEqual(place["region"], region, place)
        self.assertEqual(place["value"], {"Name": name, "Age": age}, place)

    @staticmethod
    def table_value(place):
        """A place's value as the table writes it."""
        if "holds" in place:
            return f"-> {place['holds']:#x}" if place["holds"] else "empty"
        if place.get("kind") == "buffer":
            return (f"buffer: {place['length']} of {place['capacity']} "
                    "elements")
        if "storage" in place:
            return (f"size {place['length']}, capacity "
                    f"{place['capacity']}, buffer {place['storage']:#x}")
        value = place.get("value")
        if isinstance(value, dict):
            return "{" + " ".join(f"{k}:{v}" for k, v in value.items()) + "}"
        return "" if value is None else str(value)

    def test_the_table_shows_each_place_as_the_json_does(self):
        # The table is what a user reads first: each row's address, region
        # and value must be the report's own.
        row = re.compile(r"^  (.+?) +(0x[0-9a-f]+)  (static data|heap|"
                         r"main's frame|[A-Z' ]+?) *(.*)$")
        sections = re.split(r"^Stop \d+: after (\w+)$", self.result.stdout,
                            flags=re.MULTILINE)
        tables = dict(zip(sections[1::2], sections[2::2]))
        self.assertEqual(list(tables), list(self.stops))
        for stop, text in tables.items():
            rows = {}
            for line in text.split("  how each place is known:")[0] \
                    .splitlines():
                match = row.match(line)
                if match:
                    rows[match.group(1)] = match.groups()[1:]
            for place in self.stops[stop]["places"]:
                if "region" not in place:
                    continue
                with self.subTest(stop=stop, what=place["what"]):
                    address, region, value = rows[place["what"]]
                    self.assertEqual(int(address, 16), place["address"])
                    self.assertEqual(region, place["region"])
                    self.assertEqual(value, self.table_value(place))

    def test_the_run_passes_all_three_stops_and_exits_0(self):
        self.assertEqual(list(self.stops),
                         ["storePerson", "addToGlobal", "addToGlobalSlice"])
        self.assertEqual(self.seen["exit_status"], 0)
        self.assertIn("Stop 3: after addToGlobalSlice", self.result.stdout)
        self.assertEqual(self.result.stderr, "")
        self.assertEqual(self.seen["problems"], [])
        # What the program wrote under the debugger is its exact report.
        report = os.path.join(os.path.dirname(__file__), "report.txt")
        with open(report, "rb") as f:
            self.assertEqual(self.seen["output"].encode(), f.read())
        self.assertEqual(self.seen["platform"],
                         "windows" if "--windows" in TOOL_ARGS else "linux")

    def assert_provenance(self, stop, place):
        """The place's reason for its region names bounds that the run shows
        and that hold the address."""
        address, why = place["address"], place["provenance"]
        if place["region"] == "main's frame":
            found = re.fullmatch(r"between main's sp (0x[0-9a-f]+) and its "
                                 r"frame address (0x[0-9a-f]+)", why)
            self.assertIsNotNone(found, why)
            low, high = (int(x, 16) for x in found.groups())
            self.assertEqual((low, high),
                             (stop["frame"]["low"], stop["frame"]["high"]))
        elif place["region"] == "static data":
            found = re.fullmatch(r"in the executable's (\S+) "
                                 r"(0x[0-9a-f]+)-(0x[0-9a-f]+)", why)
            self.assertIsNotNone(found, why)
            name, low, high = found[1], int(found[2], 16), int(found[3], 16)
            self.assertIn({"name": name, "start": low, "end": high},
                          self.seen["sections"])
        else:
            self.assertEqual(place["region"], "heap")
            found = re.fullmatch(r"in a block of (\d+) bytes from operator "
                                 r"new at (0x[0-9a-f]+)", why)
            self.assertIsNotNone(found, why)
            low = int(found[2], 16)
            high = low + max(int(found[1]), 1)
        self.assertTrue(low <= address < high, f"{address:#x}: {why}")

    # The operating system's own words for each region's memory: Linux's
    # /proc/<pid>/maps names the stack, the heap and the program's file;
    # Windows' VirtualQuery gives the type of the memory region.
    OS_WORDS = {
        "linux": {"main's frame": r"rw.p \[stack\]",
                  "static data": r"rw.p( build/\S+/reference_transfer)?",
                  "heap": r"rw.p( \[heap\])?"},
        "windows": {"main's frame": r"PAGE_READWRITE MEM_PRIVATE, .*",
                    "static data": r"PAGE_(READWRITE|WRITECOPY) "
                                   r"MEM_(IMAGE|PRIVATE), .*",
                    "heap": r"PAGE_READWRITE MEM_PRIVATE, .*"},
    }

    def test_every_place_says_how_it_is_known_and_the_os_agrees(self):
        words = self.OS_WORDS[self.seen["platform"]]
        for stop in self.seen["stops"]:
            for place in stop["places"]:
                if "region" not in place:
                    continue
                with self.subTest(stop=stop["after"], what=place["what"]):
                    self.assert_provenance(stop, place)
                    found = re.fullmatch(r"([0-9a-f]+)-([0-9a-f]+) (.*)",
                                         place["os"]["text"])
                    self.assertIsNotNone(found, place["os"])
                    self.assertTrue(int(found[1], 16) <= place["address"]
                                    < int(found[2], 16), place["os"])
                    self.assertRegex(found[3],
                                     f"^(?:{words[place['region']]})$")

    def test_debug_server_stays_in_its_namespace_and_ends(self):
        self.assertIsNone(self.listeners.failure)
        self.assertGreater(self.listeners.polls, 0)
        self.assertEqual(self.listeners.seen, set())
        # The tool names its prefix from the checkout's path as the shell
        # sees it, which may go through a symbolic link.
        for top in {os.path.normpath(os.path.join(os.path.abspath(TOOL),
                                                  "..", "..")),
                    os.path.dirname(os.path.dirname(os.path.realpath(TOOL)))}:
            prefix = os.path.join(top, "build", "where-records-live",
                                  "wineprefix")
            self.assertEqual(processes_of_prefix(prefix, top), [])

    def test_drivers_record_stays_in_mains_frame(self):
        driver = self.place("storePerson", "p")
        self.assert_record(driver, "main's frame", "Charlie", 28)
        self.assertEqual(driver["os"]["kind"], "stack")
        # storePerson hands back p's own address: what storedP keeps.
        returned = next(s for s in self.steps if s.get("function") ==
                        "storePerson" and s["event"] == "return")
        self.assertIn("returns a pointer to p: the address is copied",
                      returned["caption"]["en"])
        self.assertIn(f"The pointer is {driver['address']:#x}",
                      returned["caption"]["en"])
        for stop in ("addToGlobal", "addToGlobalSlice"):
            later = self.place(stop, "p")
            self.assertEqual(later["address"], driver["address"])
            self.assert_record(later, "main's frame", "Charlie", 28)

    def test_stores_are_static_data_and_their_records_on_the_heap(self):
        store = self.place("addToGlobal", "globalPerson")
        self.assertEqual(store["region"], "static data")
        bob = self.place("addToGlobal", "*globalPerson")
        self.assertEqual(store["holds"], bob["address"])
        self.assert_record(bob, "heap", "Bob", 30)

        sequence = self.place("addToGlobalSlice", "globalPersonSlice")
        self.assertEqual(sequence["region"], "static data")
        self.assertEqual(sequence["length"], 3)
        self.assertGreaterEqual(sequence["capacity"], 3)
        storage = self.place("addToGlobalSlice", "globalPersonSlice buffer")
        self.assertEqual(storage["address"], sequence["storage"])
        self.assertEqual(storage["region"], "heap")
        for i in range(3):
            with self.subTest(entry=i):
                record = self.place("addToGlobalSlice",
                                    f"*globalPersonSlice[{i}]")
                self.assert_record(record, "heap", f"Person{i}", 20 + i)

    def test_records_keep_their_addresses_while_the_sequence_grows(self):
        growths = self.stops["addToGlobalSlice"]["growths"]
        self.assertTrue(growths, "the sequence never grew")
        self.assertTrue(any(g["records_before"] for g in growths),
                        "no growth moved storage that held records")
        final = [self.place("addToGlobalSlice", f"*globalPersonSlice[{i}]")
                 ["address"] for i in range(3)]
        for number, growth in enumerate(growths, 1):
            with self.subTest(growth=number):
                self.assertNotEqual(growth["storage_after"],
                                    growth["storage_before"])
                self.assertGreater(growth["capacity_after"],
                                   growth["capacity_before"])
                self.assertEqual(growth["storage_after_region"]["region"],
                                 "heap")
                self.assertEqual(growth["old_storage_released"],
                                 growth["storage_before"] != 0)
                self.assertEqual(growth["records_after"],
                                 growth["records_before"])
                self.assertEqual(growth["records_before"],
                                 final[:len(growth["records_before"])])

    def test_global_person_still_reaches_bob_at_the_last_stop(self):
        bob = self.place("addToGlobal", "*globalPerson")
        last = self.place("addToGlobalSlice", "*globalPerson")
        self.assertEqual(last["address"], bob["address"])
        self.assert_record(last, "heap", "Bob", 30)

    # The story of the run, step by step from main's first line to the end
    # of the process: each step true to its moment.

    @staticmethod
    def places_at(step):
        return {place["what"]: place for place in step["places"]}

    def test_both_stores_exist_and_are_empty_at_the_first_step(self):
        first = self.steps[0]
        self.assertEqual(first["event"], "start")
        places = self.places_at(first)
        self.assertEqual(places["globalPerson"]["holds"], 0)
        self.assertEqual(places["globalPerson"]["region"], "static data")
        sequence = places["globalPersonSlice"]
        self.assertEqual((sequence["length"], sequence["capacity"],
                          sequence["storage"]), (0, 0, 0))
        self.assertEqual(sequence["region"], "static data")
        self.assertEqual(first["blocks"], [])
        self.assertNotIn("p", places)

    def block_since(self, address, number):
        """The first step of the run of steps up to number that hold a
        live block at address."""
        while number > 1 and any(b["address"] == address for b in
                                 self.steps[number - 2]["blocks"]):
            number -= 1
        return number

    def test_each_record_is_there_from_the_step_that_makes_it(self):
        names = {"*globalPerson": "Bob", **{
            f"*globalPersonSlice[{i}]": f"Person{i}" for i in range(3)}}
        made, owned = {}, {}
        for number, step in enumerate(self.steps, 1):
            places = self.places_at(step)
            for block in step["blocks"]:
                if block["what"] not in names:
                    continue
                # A block is named by its owner at each step: the record
                # was made when its block appeared, whoever owned it then.
                made.setdefault(block["what"], self.block_since(
                    block["address"], number))
                record = places.get(block["what"])
                if record is None:
                    continue
                with self.subTest(step=number, what=block["what"]):
                    # Once its owner has it, the block holds the record.
                    self.assertEqual(record["address"], block["address"])
                    self.assertEqual(record["value"]["Name"],
                                     names[block["what"]])
                    self.assertEqual(record["region"], "heap")
                    owned.setdefault(block["what"], number)
        self.assertEqual(set(made), set(names))
        self.assertEqual(set(owned), set(names))
        for i in range(3):
            what = f"*globalPersonSlice[{i}]"
            with self.subTest(what=what):
                # Made (by make_unique) before the push_back that stores
                # it in the vector.
                self.assertLess(made[what], owned[what])

    def test_the_sequence_never_holds_more_than_its_capacity(self):
        seen = 0
        for number, step in enumerate(self.steps, 1):
            places = self.places_at(step)
            sequence = places.get("globalPersonSlice")
            if sequence is None:
                continue
            seen += 1
            with self.subTest(step=number):
                self.assertLessEqual(sequence["length"],
                                     sequence["capacity"])
                self.assertEqual(sequence["storage"] == 0,
                                 sequence["capacity"] == 0)
                # Its buffer is drawn as it is at the same moment.
                buffer = places.get("globalPersonSlice buffer")
                self.assertEqual(buffer["address"] if buffer else 0,
                                 sequence["storage"])
                if buffer and "entries" in buffer:
                    self.assertEqual(len(buffer["entries"]),
                                     sequence["length"])
        self.assertGreater(seen, 10, "the sequence is missing from the story")

    def test_every_block_is_given_back_by_the_end(self):
        last = self.steps[-1]
        self.assertEqual(last["event"], "exit")
        self.assertEqual(last["blocks"], [])
        self.assertEqual(last["places"], [])
        for number in range(1, len(self.steps)):
            before, step = self.steps[number - 1], self.steps[number]
            key = lambda block: (block["address"], block["size"])
            gone = {key(b) for b in before["blocks"]} - {
                key(b) for b in step["blocks"]}
            with self.subTest(step=number + 1):
                # A block leaves the picture only when operator delete
                # takes it back in that step.
                self.assertLessEqual(gone, {key(b) for b in step["released"]})
        # The report lines' text is in the story, given back too.
        released = [b["what"] for s in self.steps for b in s["released"]]
        self.assertGreaterEqual(len([w for w in released
                                     if w.startswith("temporary of")]), 3)
        for what in ("globalPersonSlice buffer", "*globalPerson",
                     *(f"*globalPersonSlice[{i}]" for i in range(3))):
            self.assertIn(what, released)

    def test_p_lives_in_mains_frame_until_main_returns(self):
        seen = [number for number, step in enumerate(self.steps, 1)
                if "p" in self.places_at(step)]
        self.assertEqual(seen, list(range(seen[0], seen[-1] + 1)))
        returned = self.steps[seen[-1]]
        self.assertEqual((returned["event"], returned["source"]),
                         ("return", "escape/main.cpp:18"))
        self.assertIn("p", returned["changed"])
        for number in seen:
            places = self.places_at(self.steps[number - 1])
            with self.subTest(step=number):
                self.assertEqual(places["p"]["value"],
                                 {"Name": "Charlie", "Age": 28})
                self.assertEqual(places["p"]["region"], "main's frame")
                # Where the debugger can read storedP, it points at p.
                if "storedP" in places and \
                        places["storedP"]["location"] == "register":
                    self.assertEqual(places["storedP"]["holds"],
                                     places["p"]["address"])

    def test_stored_p_is_shown_as_the_debugger_reads_it(self):
        """storedP has no address: the optimizer keeps it in a register for
        the instructions that use it (line 10) and nowhere after. Each step
        says which, as the debugger read it in main's frame then."""
        told = [(number, step["source"], self.places_at(step)["storedP"])
                for number, step in enumerate(self.steps, 1)
                if "storedP" in self.places_at(step)]
        self.assertTrue(told)
        held = [(n, place) for n, _, place in told
                if place["location"] == "register"]
        self.assertTrue(held, "storedP is never read in a register")
        for number, place in held:
            with self.subTest(step=number):
                self.assertRegex(place.get("register") or "", r"^[a-z0-9]+$")
                # The step where the debugger finds it there says so.
                was = self.places_at(self.steps[number - 2]).get(
                    "storedP", {}) if number > 1 else {}
                if was.get("register") != place["register"]:
                    self.assertIn(f"register {place['register']}",
                                  self.steps[number - 1]["caption"]["en"])
        for number, source, place in told:
            line = int(source.split(":")[1])
            if source.startswith("escape/main.cpp") and line > 10:
                with self.subTest(step=number, source=source):
                    # No line after 10 uses storedP: the debug information
                    # records no place for it there, though it still
                    # exists.
                    self.assertEqual(place["location"], "optimized out")
                    self.assertNotIn("holds", place)

    def test_captions_numbers_are_their_steps_numbers(self):
        """The numbers a caption names (entries, capacity, bytes) are the
        ones its step holds, in both languages."""
        patterns = {
            "growth": [
                (r"room for (\d+) element", "length"),
                (r"buffer, for (\d+) \(|capacity of (\d+) \(", "capacity"),
                (r"\((\d+) bytes\)", "bytes"),
                (r"需要放 (\d+) 个元素", "length"),
                (r"可放 (\d+) 个元素的新|容量为 (\d+)（", "capacity"),
                (r"（(\d+) 字节）", "bytes")],
        }
        checked = 0
        for number, step in enumerate(self.steps, 1):
            places = self.places_at(step)
            vector = places.get("globalPersonSlice")
            buffer = next((b for b in step["blocks"]
                           if b["what"] == "globalPersonSlice buffer"), None)
            if vector is None or step["event"] not in patterns:
                continue
            if step["event"] == "return" and "addToGlobalSlice" not in \
                    step["caption"]["en"]:
                continue
            truth = {"length": vector["length"],
                     "capacity": vector["capacity"],
                     "bytes": buffer["size"] if buffer else None}
            text = step["caption"]["en"] + " " + step["caption"]["zh"]
            for pattern, name in patterns[step["event"]]:
                found = re.search(pattern, text)
                with self.subTest(step=number, pattern=pattern):
                    self.assertIsNotNone(found, text)
                    said = int(next(g for g in found.groups() if g))
                    self.assertEqual(said, truth[name], f"{name}: {text}")
                    checked += 1
        self.assertGreater(checked, 0)

    def test_captions_tell_the_language_apart_from_this_build(self):
        """Every sentence is marked as what C++ says, what libstdc++ chose
        or what this build did; and what the captions claim of the order
        of events and the kind of each thing is what the run shows."""
        for number, step in enumerate(self.steps, 1):
            for sentence in step["sentences"]:
                with self.subTest(step=number, sentence=sentence["en"]):
                    self.assertIn(sentence["layer"],
                                  ("language", "library", "build"))
                    if "libstdc++" in sentence["en"]:
                        self.assertEqual(sentence["layer"], "library")
                    if sentence["layer"] == "language":
                        self.assertNotRegex(
                            sentence["en"],
                            r"0x[0-9a-f]{4,}|register|bytes|frame")
        # Each element push_back stores is said as the kind it is: the
        # vector's own element type, owning the object the run shows.
        stored = 0
        for number, step in enumerate(self.steps, 1):
            places = self.places_at(step)
            for found in re.finditer(r"Element \[(\d+)\], a (.+?), is "
                                     r"move-constructed from push_back's "
                                     r"argument and owns “?(\w+)”?\.",
                                     step["caption"]["en"]):
                index, kind, name = found.groups()
                with self.subTest(step=number, element=index):
                    self.assertEqual(kind, places["globalPersonSlice"][
                        "element"])
                    self.assertEqual(places[f"*globalPersonSlice[{index}]"][
                        "value"]["Name"], name)
                    stored += 1
        self.assertEqual(stored, 3)
        # main's locals end last declared first, as the run declares them.
        brace = next(s for s in self.steps if s["event"] == "return"
                     and "the last declared first (" in s["caption"]["en"])
        last_in_main = next(s for s in reversed(self.steps[:self.steps.index(
            brace)]) if any(p.get("scope") == "main" for p in s["places"]))
        mains = sorted(((int(p["declared"].rpartition(":")[2]), p["what"])
                        for p in last_in_main["places"]
                        if p.get("scope") == "main"
                        and p["kind"] == "variable"), reverse=True)
        self.assertIn("(" + ", ".join(w for _, w in mains[:-1]) + " and "
                      + mains[-1][1] + ")", brace["caption"]["en"])
        # The static objects are destroyed in the order the caption gives.
        said = re.search(r"so in [^:]+: (\w+) \(line \d+\) and (\w+) \(line",
                         brace["caption"]["en"])
        self.assertIsNotNone(said, brace["caption"]["en"])
        destroyed = []
        for step in self.steps[self.steps.index(brace):]:
            found = re.match(r"exit runs the destructor of (\w+)",
                             step["caption"]["en"])
            if found and found.group(1) not in destroyed:
                destroyed.append(found.group(1))
        self.assertEqual(destroyed, list(said.groups()))

    def test_reused_memory_is_told_with_the_step_that_freed_it(self):
        """Where a new block gets the address of one freed earlier, this
        run's sentence names the step that freed it; no sentence has a
        pointer kept to the old block point into the new one."""
        told = 0
        for number, step in enumerate(self.steps, 1):
            for sentence in step["sentences"]:
                found = re.search(r"(0x[0-9a-f]+) is where .+ lay until that "
                                  r"memory was freed at step (\d+)\.",
                                  sentence["en"])
                if not found:
                    continue
                address, freed = int(found.group(1), 16), int(found.group(2))
                with self.subTest(step=number):
                    self.assertEqual(sentence["layer"], "build")
                    self.assertIn(f"第 {freed} 步被释放", sentence["zh"])
                    self.assertLess(freed, number)
                    self.assertIn(address, [b["address"] for b in
                                            self.steps[freed - 1]["released"]])
                    self.assertIn(address, [b["address"] for b in
                                            step["blocks"]])
                    told += 1
        self.assertGreater(told, 0, "no block of the run reuses an address")
        for number, step in enumerate(self.steps, 1):
            with self.subTest(step=number):
                self.assertNotIn("point into", step["caption"]["en"])
                self.assertNotIn("指进", step["caption"]["zh"])

    def test_a_class_returned_through_a_hidden_pointer_is_the_abis_rule(self):
        """The caller's hidden pointer for a std::string result is the
        platform ABI's rule, said so beside this run's address."""
        told = [(n, s) for n, step in enumerate(self.steps, 1)
                for s in step["sentences"]
                if "hands that address back" in s["en"]]
        self.assertTrue(told, "no result returned through the hidden pointer")
        for number, sentence in told:
            with self.subTest(step=number):
                self.assertEqual(sentence["layer"], "build")
                self.assertIn("As the platform's ABI requires (the Itanium "
                              "C++ ABI", sentence["en"])
                self.assertIn("按照平台 ABI 的规定（Itanium C++ ABI",
                              sentence["zh"])
                self.assertNotIn("This build has", sentence["en"])
        # textForm returns a concatenation, a prvalue: the elision is the
        # language's guarantee, told beside the ABI's rule at each return.
        for number, step in enumerate(self.steps, 1):
            if not any("hands that address back" in s["en"]
                       for s in step["sentences"]):
                continue
            with self.subTest(step=number):
                elided = [s for s in step["sentences"]
                          if "guaranteed copy elision" in s["en"]]
                self.assertEqual([s["layer"] for s in elided], ["language"])
                self.assertIn("textForm returns a prvalue", elided[0]["en"])
                self.assertIn("强制的复制消除", elided[0]["zh"])
                self.assertNotIn("named return value",
                                 step["caption"]["en"])

    def test_a_strings_block_with_room_to_spare_is_told_by_the_growth(self):
        """A string's heap block bigger than the text it ends up holding was
        sized by libstdc++'s growth rule: the step that makes it says so,
        with the capacity and the text's length, rather than having the
        size follow from the text not fitting inside the string object."""
        told = 0
        for number, step in enumerate(self.steps, 1):
            if step["event"] != "new":
                continue
            for block in step["blocks"]:
                later = next((p for s in self.steps[number - 1:]
                              for p in s["places"]
                              if p["kind"] == "characters"
                              and p["address"] == block["address"]
                              and p.get("capacity") == block["size"] - 1
                              and isinstance(p.get("value"), str)), None)
                if later is None:
                    continue
                length = len(later["value"].encode("utf-8"))
                if length >= later["capacity"]:
                    continue
                with self.subTest(step=number, block=block["size"]):
                    en, zh = step["caption"]["en"], step["caption"]["zh"]
                    self.assertIn(f"Here that is {later['capacity']} "
                                  "characters", en)
                    self.assertIn("at least twice the old capacity", en)
                    self.assertIn(f"its text is {length} characters long", en)
                    self.assertNotIn("do not fit inside the string object", en)
                    self.assertIn(f"这里是 {later['capacity']} 个字符", zh)
                    self.assertIn(f"只有 {length} 个字符", zh)
                    told += 1
        # textForm's result outgrows 15 characters on the way: twice a run.
        self.assertGreaterEqual(told, 2)

    def test_ps_layout_is_told_from_the_sizes_the_debugger_read(self):
        assert_layout_told(self, self.seen)

    def test_make_uniques_temporary_is_left_empty_by_each_push_back(self):
        """Where the run shows make_unique's temporary owning a record and
        push_back's new element owning it next, the step says the element
        was moved from that temporary, which is left empty."""
        told = 0
        for number, step in enumerate(self.steps[1:], 2):
            if step["event"] != "growth":
                continue
            before = self.places_at(self.steps[number - 2])
            now = self.places_at(step)
            for found in re.finditer(r"Element \[(\d+)\], a (.+?), is "
                                     r"move-constructed from push_back's",
                                     step["caption"]["en"]):
                index = found.group(1)
                owned = now[f"*globalPersonSlice[{index}]"]["address"]
                was = [p for p in before.values()
                       if p["what"].endswith("make_unique's result")
                       and p.get("holds") == owned]
                if not was:
                    continue
                with self.subTest(step=number, element=index):
                    said = [s for s in step["sentences"]
                            if s["en"].startswith("That argument is the "
                                                  "temporary")]
                    self.assertEqual([s["layer"] for s in said],
                                     ["language"])
                    self.assertIn(f"the temporary {was[0]['type']}, bound "
                                  "to push_back's rvalue reference "
                                  "parameter: moved from, it is left empty "
                                  "(nullptr)", said[0]["en"])
                    self.assertIn("被移走之后它变为空（nullptr）", said[0]["zh"])
                    told += 1
        # GCC and Clang show the temporary; mingw-w64's build may not.
        if TOOL_ARGS != ["--windows"]:
            self.assertEqual(told, 3)

    def test_only_what_code_wrote_before_main_is_told_dynamic(self):
        """runtimeHandler's initialiser calls std::set_terminate, so code
        writes it before main: dynamically initialised, and before main by
        this build's choice. The two stores have constexpr constructors:
        nothing writes them, and they are never told as the build's."""
        start = self.steps[0]
        dynamic = [s for s in start["sentences"]
                   if "dynamically initialised" in s["en"]]
        ran = [s for s in start["sentences"]
               if "This build ran that initialisation before main" in s["en"]]
        loaded = [s for s in start["sentences"]
                  if s["en"].startswith("Nothing before main wrote")]
        constant = [s for s in start["sentences"]
                    if "constant-initialised" in s["en"]]
        # Where the build's debug information lists runtimeHandler among
        # the statics (not mingw-w64's), it is the one told dynamic.
        listed = "runtimeHandler" in start["sentences"][0]["en"]
        for told, layer, expected in (
                (dynamic, "language", listed), (ran, "build", listed),
                (loaded, "build", True), (constant, "language", True)):
            self.assertEqual([s["layer"] for s in told],
                             [layer] if expected else [], start["sentences"])
        for sentence in dynamic + ran:
            self.assertIn("runtimeHandler", sentence["en"])
            self.assertIn("runtimeHandler", sentence["zh"])
            self.assertNotIn("globalPerson", sentence["en"])
        for sentence in loaded + constant:
            self.assertIn("globalPerson and globalPersonSlice",
                          sentence["en"])
            self.assertIn("globalPerson 和 globalPersonSlice", sentence["zh"])
            self.assertNotIn("runtimeHandler", sentence["en"])

    def test_every_step_names_its_line_and_says_what_happened(self):
        lines = []
        for number, step in enumerate(self.steps, 1):
            with self.subTest(step=number):
                self.assertRegex(
                    step["source"],
                    r"^escape/(main|reference_transfer)\.cpp:\d+$")
                self.assertTrue(step["caption"]["en"].strip())
                self.assertRegex(step["caption"]["zh"], r"[\u4e00-\u9fff]")
            lines.append(step["source"])
        # Each call of main's and each report line is a step of its own.
        for line in (8, 9, 10, 12, 13, 15, 17, 18):
            self.assertIn(f"escape/main.cpp:{line}", lines)
        growths = self.stops["addToGlobalSlice"]["growths"]
        self.assertEqual([s["event"] for s in self.steps].count("growth"),
                         len(growths))


    def test_each_step_shows_one_moment(self):
        where_timeline_check.check_timeline(self, self.seen)

    def test_no_caption_shows_a_value_it_did_not_read(self):
        where_timeline_check.check_captions(self, self.seen)


class WhereRecordsLiveErrorsTest(unittest.TestCase):
    def test_clear_errors(self):
        # A PATH with everything the tool needs but gdb.
        with tempfile.TemporaryDirectory() as bin_dir:
            for tool in ("cmake", "ninja", "python3", "llvm-addr2line",
                         "msgfmt", "objcopy", "dirname",
                         "realpath", "basename", "mktemp", "rm", "cat",
                         "bash", "env", "unshare", "setpriv", "ip"):
                found = subprocess.run(["sh", "-c", f"command -v {tool}"],
                                       capture_output=True, text=True).stdout
                if found.strip():
                    os.symlink(found.strip(), os.path.join(bin_dir, tool))
            no_gdb = dict(os.environ, PATH=bin_dir)
            # objcopy that adds a byte to what the debug build loads.
            with tempfile.TemporaryDirectory() as skew_dir:
                skewed = dict(os.environ, PATH=skew_dir + os.pathsep
                              + os.environ["PATH"])
                for objcopy in ("objcopy", "x86_64-w64-mingw32-objcopy"):
                    real = subprocess.run(
                        ["sh", "-c", f"command -v {objcopy}"],
                        capture_output=True, text=True).stdout.strip()
                    if not real:
                        continue
                    path = os.path.join(skew_dir, objcopy)
                    with open(path, "w") as f:
                        f.write(f'#!/bin/bash\n"{real}" "$@" || exit\n'
                                'for arg; do [[ $arg != */debug/* ]] || '
                                'printf x >>"${@: -1}"; done\n')
                    os.chmod(path, 0o755)
                result = run_tool(*TOOL_ARGS, env=skewed)
            with self.subTest("the two builds load different bytes"):
                self.assertEqual(result.returncode, 1)
                self.assertIn("does not load the same bytes", result.stderr)
            cases = [
                ("no gdb", [], no_gdb, 1, "install Debian's gdb package"),
                ("unknown option", ["--table"], None, 2, "usage:"),
                ("--json without a file", ["--json"], None, 2, "usage:"),
                ("--json followed by an option", ["--json", "--windows"],
                 None, 2, "usage:"),
                ("an argument after the file", ["--json", "f", "--anything"],
                 None, 2, "usage:"),
                ("an extra word", ["--windows", "extra"], None, 2, "usage:"),
                ("--json twice", ["--json", "a", "--json", "b"], None, 2,
                 "usage:"),
                ("--html without a file", ["--html"], None, 2, "usage:"),
            ]
            for name, args, env, status, message in cases:
                with self.subTest(name):
                    result = run_tool(*args, env=env)
                    self.assertEqual(result.returncode, status)
                    self.assertIn(message, result.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    while len(sys.argv) > 1 and sys.argv[1] == "--windows":
        TOOL_ARGS.append(sys.argv.pop(1))
    unittest.main(verbosity=2)
