"""The story of a run, on fixed facts and without a debugger: the steps that
where/report.py tells from the moments a debugger saw, and a run whose end
does not prove ownership refused with exit status 1.

Usage: where_story_test.py REPORT_SCRIPT
"""

import copy
import sys
import unittest

# The same way of running the report on fixed facts as the region tests.
import where_records_report_test
from where_records_report_test import run_report

STACK = {"kind": "stack", "writable": True, "text": "7ff0-8000 rw-p [stack]"}
IMAGE = {"kind": "image", "writable": True, "text": "4000-5000 rw-p prog"}
HEAP = {"kind": "heap", "writable": True, "text": "9000-a000 rw-p [heap]"}
FRAME = {"low": 0x7f00, "high": 0x7f80}
P, BOB, PERSON0, BUFFER, TEXT = 0x7f10, 0x9000, 0x9040, 0x9100, 0x9200
GLOBAL_PERSON, SLICE = 0x4010, 0x4020


class Run:
    """A small run as the debugger would see it: p at 0x7f10 in main's
    frame; a report line's text at 0x9200; Bob at 0x9000 held by
    globalPerson (0x4010 in .bss); Person0 at 0x9040 stored in the
    sequence (0x4020) through its first buffer, 0x9100; and the exit
    handlers giving every block back."""

    def __init__(self, stored_p_in_use=False):
        self.stored_p_in_use = stored_p_in_use
        self.moments = []
        self.state = {"globalPerson": 0,
                      "globalPersonSlice": {"storage": 0, "length": 0,
                                            "capacity": 0, "records": []},
                      "frame": None, "records": {}, "os": {}}

    def at(self, kind, source=None, **extra):
        state = copy.deepcopy(self.state)
        for address in (GLOBAL_PERSON, SLICE):
            state["os"][f"{address:#x}"] = IMAGE
        for address in state["records"]:
            state["os"][address] = STACK if address == f"{P:#x}" else HEAP
        if state["globalPersonSlice"]["storage"]:
            state["os"][f"{BUFFER:#x}"] = HEAP
        self.moments.append({"at": kind, "source": source, **extra,
                             "state": state})

    def record(self, address, name, age):
        self.state["records"][f"{address:#x}"] = {"Name": name, "Age": age}

    def delete(self, address, source=None):
        self.at("delete", source, address=address)
        self.state["records"].pop(f"{address:#x}", None)
        self.moments[-1]["after"] = copy.deepcopy(self.state)

    def facts(self, end=True):
        main, rt = "escape/main.cpp", "escape/reference_transfer.cpp"
        self.state["frame"] = FRAME
        self.at("main")
        self.record(P, "Charlie", 28)
        self.at("call", f"{main}:9", function="storePerson", argument=P)
        # As an optimizer leaves it: storedP is kept (in a register) only
        # for the instructions that use it.
        self.state["storedP"] = {"value": None, "register": None}
        self.at("return", f"{main}:9", function="storePerson", value=P)
        if self.stored_p_in_use:
            self.state["storedP"] = {"value": P, "register": "rax"}
            self.at("storedP", f"{main}:10")
            self.state["storedP"] = {"value": None, "register": None}
        self.at("new", f"{main}:10", address=TEXT, size=61)
        self.at("call", f"{main}:10", function="writeLine")
        self.at("return", f"{main}:10", function="writeLine")
        self.delete(TEXT, f"{main}:10")
        self.at("call", f"{main}:12", function="addToGlobal")
        self.at("new", f"{rt}:9", address=BOB, size=40)
        self.record(BOB, "Bob", 30)
        self.state["globalPerson"] = BOB
        self.at("return", f"{main}:12", function="addToGlobal")
        self.at("call", f"{main}:15", function="addToGlobalSlice")
        self.at("new", f"{rt}:14", address=PERSON0, size=40)
        self.record(PERSON0, "Person0", 20)
        self.at("new", f"{rt}:14", address=BUFFER, size=8)
        self.state["globalPersonSlice"] = {"storage": BUFFER, "length": 1,
                                           "capacity": 1,
                                           "records": [PERSON0]}
        self.at("return", f"{main}:15", function="addToGlobalSlice")
        self.state["frame"] = None
        self.state["records"].pop(f"{P:#x}")
        self.at("main returned", f"{main}:18")
        self.delete(PERSON0)
        self.delete(BUFFER)
        self.delete(BOB)
        if end:
            self.at("end")
        self.moments.append({"at": "exit", "status": 0})
        news = [m for m in self.moments if m["at"] == "new"]
        return {
            "platform": "linux", "program": "/p/reference_transfer",
            "output": "引用传递：{Name:Charlie Age:28}\n",
            "sections": [{"name": ".bss", "start": 0x4000, "end": 0x4100}],
            "allocations": [{"op": "new", "address": m["address"],
                             "size": m["size"]} for m in news],
            "sequence_states": [],
            "stops": [{"after": "storePerson", "events": 0, "frame": FRAME,
                       "things": [{"what": "the driver's record",
                                   "address": P,
                                   "value": {"Name": "Charlie", "Age": 28}}],
                       "os": {f"{P:#x}": STACK}}],
            "exit_status": 0,
            "stores": {"globalPerson": GLOBAL_PERSON,
                       "globalPersonSlice": SLICE},
            "person_size": 40,
            "declared": {"main": f"{main}:7", "p": f"{main}:8",
                         "globalPerson": f"{rt}:3",
                         "globalPersonSlice": f"{rt}:4"},
            "moments": self.moments}


def places(step):
    return {place["what"]: place for place in step["places"]}


class StoryTest(unittest.TestCase):
    def test_a_sound_run_is_told_from_main_to_the_last_block(self):
        result, report = run_report(Run().facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(report["problems"], [])
        steps = report["steps"]
        self.assertEqual(
            [(s["event"], s["source"]) for s in steps],
            [("start", "escape/main.cpp:7"), ("line", "escape/main.cpp:8"),
             ("call", "escape/main.cpp:9"), ("write", "escape/main.cpp:10"),
             ("delete", "escape/main.cpp:10"),
             ("call", "escape/main.cpp:12"),
             ("new", "escape/reference_transfer.cpp:9"),
             ("call", "escape/main.cpp:15"),
             ("new", "escape/reference_transfer.cpp:14"),
             ("growth", "escape/reference_transfer.cpp:14"),
             ("return", "escape/main.cpp:15"),
             ("return", "escape/main.cpp:18"),
             ("delete", "escape/reference_transfer.cpp:4"),
             ("delete", "escape/reference_transfer.cpp:4"),
             ("delete", "escape/reference_transfer.cpp:3"),
             ("exit", "escape/main.cpp:18")])
        start = places(steps[0])
        self.assertEqual(start["globalPerson"]["holds"], 0)
        self.assertEqual(start["globalPerson"]["region"], "static data")
        self.assertEqual(
            {k: start["globalPersonSlice"][k]
             for k in ("length", "capacity", "storage")},
            {"length": 0, "capacity": 0, "storage": 0})
        # The report line's text is a block of the story while it lives.
        self.assertEqual(steps[3]["blocks"],
                         [{"address": TEXT, "size": 61,
                           "what": "temporary text"}])
        self.assertEqual(steps[4]["released"], steps[3]["blocks"])
        # Person0 is made before the push_back that stores it.
        made = places(steps[8])
        self.assertEqual(made["*globalPersonSlice[0]"]["value"]["Name"],
                         "Person0")
        self.assertEqual(made["globalPersonSlice"]["length"], 0)
        self.assertIn("does not hold it yet", steps[8]["caption"]["en"])
        grown = places(steps[9])
        self.assertEqual(grown["globalPersonSlice"]["length"], 1)
        self.assertEqual(grown["globalPersonSlice buffer"]["entries"],
                         [PERSON0])
        self.assertEqual(steps[9]["changed"],
                         ["globalPersonSlice", "globalPersonSlice buffer"])
        # p ends when main returns; the stores end with their destructors.
        self.assertIn("p", places(steps[10]))
        self.assertNotIn("p", places(steps[11]))
        self.assertIn("p", steps[11]["changed"])
        self.assertNotIn("globalPersonSlice", places(steps[13]))
        self.assertEqual(steps[14]["released"],
                         [{"address": BOB, "size": 40,
                           "what": "*globalPerson"}])
        self.assertEqual((steps[-1]["blocks"], steps[-1]["places"]), ([], []))
        self.assertIn("has been given back", steps[-1]["caption"]["en"])
        self.assertIn("都已释放", steps[-1]["caption"]["zh"])

    def test_stored_p_is_shown_where_the_debugger_reads_it_and_nowhere_else(
            self):
        result, report = run_report(Run(stored_p_in_use=True).facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        steps = report["steps"]
        told = [(s["event"], s["source"], places(s)["storedP"]["value"],
                 places(s)["storedP"].get("register"))
                for s in steps if "storedP" in places(s)]
        self.assertEqual(told[:3], [
            ("call", "escape/main.cpp:9", None, None),
            ("line", "escape/main.cpp:10", P, "rax"),
            ("write", "escape/main.cpp:10", None, None)])
        self.assertEqual({v for _, _, v, _ in told[3:]}, {None})
        stored, in_use, after = (s for s in steps[2:5])
        self.assertIn("optimized out", stored["caption"]["en"])
        self.assertIn("已被优化掉", stored["caption"]["zh"])
        self.assertIn("register rax", in_use["caption"]["en"])
        self.assertIn("寄存器 rax", in_use["caption"]["zh"])
        self.assertIn("storedP", in_use["changed"])
        self.assertIn("optimized out", after["caption"]["en"])
        self.assertIn("rax", places(in_use)["storedP"]["note"])
        self.assertIn("optimized out", places(after)["storedP"]["note"])

    def test_a_run_whose_end_does_not_prove_ownership_is_refused(self):
        def without(address):
            def change(run):
                run.delete = lambda a, source=None, original=run.delete: (
                    None if a == address else original(a, source))
            return change

        # (name, change to the run, words the refusal must hold)
        cases = [
            ("Bob is never given back", without(BOB),
             f"a block of 40 bytes at {BOB:#x} (*globalPerson) is still "
             "held when the process ends"),
            ("the buffer is never given back", without(BUFFER),
             f"a block of 8 bytes at {BUFFER:#x} (globalPersonSlice buffer) "
             "is still held when the process ends"),
            ("the run is not followed to the end",
             lambda run: setattr(run, "facts", lambda original=run.facts:
                                 original(end=False)),
             "the run was not followed to the end of the process"),
        ]
        for name, change, words in cases:
            with self.subTest(name):
                run = Run()
                change(run)
                result, report = run_report(run.facts())
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertIn(words, "\n".join(report["problems"]))


if __name__ == "__main__":
    where_records_report_test.SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
