"""The placement report's judgement, on fixed facts and without a debugger:
every region decided by where the address came from, and every fact that
does not fit refused with exit status 1.

Usage: where_records_report_test.py REPORT_SCRIPT
"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

STACK = {"kind": "stack", "writable": True, "text": "7ff0-8000 rw-p [stack]"}
IMAGE = {"kind": "image", "writable": True, "text": "4000-5000 rw-p prog"}
HEAP = {"kind": "heap", "writable": True, "text": "9000-a000 rw-p [heap]"}
CHARLIE = {"Name": "Charlie", "Age": 28}
BOB = {"Name": "Bob", "Age": 30}


def sound_facts():
    """A small run: Charlie at 0x7f10 in main's frame, globalPerson at
    0x4010 in .bss holding Bob at 0x9000, and one growth of the sequence
    (at 0x4020) from storage 0x9100 to 0x9200 with Person0 at 0x9040."""
    frame = {"low": 0x7f00, "high": 0x7f80}
    return {
        "platform": "linux", "program": "/p/reference_transfer",
        "sections": [{"name": ".bss", "start": 0x4000, "end": 0x4100}],
        "allocations": [
            {"op": "new", "address": 0x9000, "size": 40},
            {"op": "new", "address": 0x9040, "size": 40},
            {"op": "new", "address": 0x9100, "size": 8},
            {"op": "new", "address": 0x9200, "size": 16},
            {"op": "delete", "address": 0x9100},
        ],
        "sequence_states": [
            {"events": 1, "storage": 0, "length": 0, "capacity": 0,
             "records": []},
            {"events": 3, "storage": 0x9100, "length": 1, "capacity": 1,
             "records": [0x9040]},
            {"events": 5, "storage": 0x9200, "length": 2, "capacity": 2,
             "records": [0x9040, 0x9080]},
        ],
        "stops": [
            {"after": "storePerson", "events": 0, "frame": frame,
             "things": [{"what": "the driver's record", "address": 0x7f10,
                         "value": CHARLIE},
                        {"what": "storedP", "value": 0x7f10, "note": "n"}],
             "os": {"0x7f10": STACK}},
            {"after": "addToGlobal", "events": 1, "frame": frame,
             "things": [{"what": "globalPerson", "address": 0x4010,
                         "holds": 0x9000},
                        {"what": "*globalPerson", "address": 0x9000,
                         "value": BOB}],
             "os": {"0x4010": IMAGE, "0x9000": HEAP}},
            {"after": "addToGlobalSlice", "events": 5, "frame": frame,
             "things": [{"what": "globalPersonSlice", "address": 0x4020,
                         "length": 1, "capacity": 2, "storage": 0x9200},
                        {"what": "*globalPersonSlice[0]", "address": 0x9048,
                         "value": {"Name": "Person0", "Age": 20}}],
             "os": {"0x4020": IMAGE, "0x9200": HEAP, "0x9048": HEAP}},
        ],
        "exit_status": 0,
    }


def run_report(facts):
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


def regions(report):
    return {(stop["after"], place["what"]): place.get("region")
            for stop in report["stops"] for place in stop["places"]}


class ReportTest(unittest.TestCase):
    def test_sound_facts_place_every_record(self):
        result, report = run_report(sound_facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(report["problems"], [])
        self.assertEqual(regions(report), {
            ("storePerson", "the driver's record"): "main's frame",
            ("storePerson", "storedP"): None,
            ("addToGlobal", "globalPerson"): "static data",
            ("addToGlobal", "*globalPerson"): "heap",
            ("addToGlobalSlice", "globalPersonSlice"): "static data",
            ("addToGlobalSlice", "*globalPersonSlice[0]"): "heap",
        })
        growths = report["stops"][2]["growths"]
        self.assertEqual(
            [(g["storage_before"], g["storage_after"],
              g["old_storage_released"], g["records_before"])
             for g in growths],
            [(0, 0x9100, False, []), (0x9100, 0x9200, True, [0x9040])])
        self.assertIn("growth 2: capacity 1 -> 2, storage 0x9100 -> 0x9200, "
                      "old storage released; record 0x9040 stays put",
                      result.stdout)
        self.assertIn("in the executable's .bss 0x4000-0x4100",
                      result.stdout)

    def test_facts_that_do_not_fit_are_refused(self):
        def move(stop, what, address, os_view=None):
            def change(facts):
                thing = next(t for t in facts["stops"][stop]["things"]
                             if t["what"] == what)
                thing["address"] = address
                if os_view is not None:
                    facts["stops"][stop]["os"][f"{address:#x}"] = os_view
            return change

        def free_bob(facts):
            facts["allocations"].insert(
                1, {"op": "delete", "address": 0x9000})
            for stop in facts["stops"][1:]:
                stop["events"] += 1
            for state in facts["sequence_states"]:
                state["events"] += 1

        def bss_over_heap(facts):
            facts["sections"].append(
                {"name": ".data", "start": 0x9000, "end": 0x9010})

        def records_moved(facts):
            facts["sequence_states"][2]["records"] = [0x9080, 0x9040]

        def new_storage(address):
            def change(facts):
                facts["sequence_states"][2]["storage"] = address
            return change

        def os_says(stop, address, view):
            def change(facts):
                facts["stops"][stop]["os"][f"{address:#x}"] = view
            return change

        # (name, change to the sound facts, words the refusal must hold)
        cases = [
            ("record in no region", move(1, "*globalPerson", 0x6000, HEAP),
             "*globalPerson at 0x6000: fits no region"),
            ("record in a block already given back", free_bob,
             "*globalPerson at 0x9000: fits no region"),
            ("just past main's frame",
             move(0, "the driver's record", 0x7f80, STACK),
             "the driver's record at 0x7f80: fits no region"),
            ("address in two regions", bss_over_heap,
             "fits more than one region: static data, heap"),
            ("the OS shows the heap record on the stack",
             os_says(1, 0x9000, STACK),
             "the operating system disagrees: heap, but it shows stack"),
            ("the OS shows the store read-only",
             os_says(1, 0x4010, dict(IMAGE, writable=False)),
             "the operating system disagrees: static data"),
            ("the OS shows nothing mapped",
             os_says(0, 0x7f10, {"kind": "unmapped", "writable": False,
                                 "text": ""}),
             "shows unmapped memory (nothing mapped)"),
            ("records moved while the sequence grew", records_moved,
             "growth 2: records moved"),
            ("one byte past Bob's block",
             move(1, "*globalPerson", 0x9000 + 40, HEAP),
             "*globalPerson at 0x9028: fits no region"),
            ("one byte past .bss", move(1, "globalPerson", 0x4100, IMAGE),
             "globalPerson at 0x4100: fits no region"),
            ("one byte below main's sp",
             move(0, "the driver's record", 0x7eff, STACK),
             "the driver's record at 0x7eff: fits no region"),
            ("the sequence grew into storage never handed out",
             new_storage(0x9300),
             "growth 2: the new storage is not a live heap block"),
        ]
        for name, change, words in cases:
            with self.subTest(name):
                facts = copy.deepcopy(sound_facts())
                change(facts)
                result, report = run_report(facts)
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertIn(words, "\n".join(report["problems"]))

    def test_each_region_holds_its_first_and_last_byte(self):
        # (stop, thing, address, what the OS shows, region)
        cases = [
            (0, "the driver's record", 0x7f00, STACK, "main's frame"),
            (0, "the driver's record", 0x7f7f, STACK, "main's frame"),
            (1, "globalPerson", 0x4000, IMAGE, "static data"),
            (1, "globalPerson", 0x40ff, IMAGE, "static data"),
            (1, "*globalPerson", 0x9000, HEAP, "heap"),
            (1, "*globalPerson", 0x9000 + 39, HEAP, "heap"),
        ]
        for stop, what, address, os_view, region in cases:
            with self.subTest(what=what, address=hex(address)):
                facts = sound_facts()
                thing = next(t for t in facts["stops"][stop]["things"]
                             if t["what"] == what)
                thing["address"] = address
                facts["stops"][stop]["os"][f"{address:#x}"] = os_view
                result, report = run_report(facts)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(
                    regions(report)[(facts["stops"][stop]["after"], what)],
                    region)

    def test_a_failed_collection_is_refused(self):
        result, report = run_report({"error": "stop 2 was never reached"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("where-records-live: stop 2 was never reached",
                      result.stderr)
        self.assertIsNone(report)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
