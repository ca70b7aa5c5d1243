"""Runs tools/where-records-live as a learner would and checks each claim
about where the records live against what it read from the running program.

Usage: where_records_live_test.py TOOL
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run_tool(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=600)


class WhereRecordsLiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "seen.json")
            cls.result = run_tool("--json", path)
            if cls.result.returncode != 0:
                raise AssertionError("the tool failed:\n" + cls.result.stdout
                                     + cls.result.stderr)
            with open(path) as f:
                cls.seen = json.load(f)
        cls.stops = {stop["after"]: stop for stop in cls.seen["stops"]}

    def place(self, stop, what):
        places = [p for p in self.stops[stop]["places"] if p["what"] == what]
        self.assertEqual(len(places), 1, f"{what} at the stop after {stop}")
        return places[0]

    def assert_record(self, place, region, name, age):
        self.assertEqual(place["region"], region, place)
        self.assertEqual(place["value"], {"Name": name, "Age": age}, place)

    def test_the_run_passes_all_three_stops_and_exits_0(self):
        self.assertEqual(list(self.stops),
                         ["storePerson", "addToGlobal", "addToGlobalSlice"])
        self.assertEqual(self.seen["exit_status"], 0)
        self.assertIn("Stop 3: after addToGlobalSlice", self.result.stdout)
        self.assertEqual(self.result.stderr, "")

    def test_drivers_record_stays_in_mains_frame(self):
        driver = self.place("storePerson", "the driver's record")
        self.assert_record(driver, "main's frame", "Charlie", 28)
        self.assertIn("[stack]", driver["mapping"])
        stored_p = self.place("storePerson", "storedP")
        self.assertEqual(stored_p["value"], driver["address"])
        for stop in ("addToGlobal", "addToGlobalSlice"):
            later = self.place(stop, "the driver's record")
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
        storage = self.place("addToGlobalSlice", "its storage")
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
                self.assertEqual(growth["records_after"],
                                 growth["records_before"])
                self.assertEqual(growth["records_before"],
                                 final[:len(growth["records_before"])])

    def test_global_person_still_reaches_bob_at_the_last_stop(self):
        bob = self.place("addToGlobal", "*globalPerson")
        last = self.place("addToGlobalSlice", "*globalPerson")
        self.assertEqual(last["address"], bob["address"])
        self.assert_record(last, "heap", "Bob", 30)


class WhereRecordsLiveErrorsTest(unittest.TestCase):
    def test_clear_errors(self):
        # A PATH with everything the tool needs but gdb.
        with tempfile.TemporaryDirectory() as bin_dir:
            for tool in ("cmake", "objcopy", "dirname", "realpath", "sed",
                         "mktemp", "rm", "cat", "bash", "env"):
                found = subprocess.run(["sh", "-c", f"command -v {tool}"],
                                       capture_output=True, text=True).stdout
                if found.strip():
                    os.symlink(found.strip(), os.path.join(bin_dir, tool))
            no_gdb = dict(os.environ, PATH=bin_dir)
            cases = [
                ("no gdb", [], no_gdb, 1, "install Debian's gdb package"),
                ("unknown option", ["--table"], None, 2, "usage:"),
                ("--json without a file", ["--json"], None, 2, "usage:"),
            ]
            for name, args, env, status, message in cases:
                with self.subTest(name):
                    result = run_tool(*args, env=env)
                    self.assertEqual(result.returncode, status)
                    self.assertIn(message, result.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
