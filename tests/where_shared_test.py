"""Facts written compactly (each object a state shares with the state before
it written once, a heap and the views as what changed) tell the same report
as the same facts written whole, and read back as the same facts whatever
changed between two states.

Usage: where_shared_test.py REPORT_SCRIPT
"""

import copy
import json
import os
import sys
import unittest

import where_run_fixture
from where_run_fixture import Run, run_report

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(
    __file__)), "..", "where"))
import shared  # noqa: E402


def node(address, value):
    return {"kind": "scalar", "type": "int", "address": address, "size": 4,
            "value": value}


def vector(address, elements):
    return {"kind": "vector", "type": "std::vector<int>", "address": address,
            "elements": elements}


def moments(*states):
    return {"platform": "linux", "moments": [
        {"at": "new", "state": {"roots": roots, "heap": heap, "os": views,
                                "frames": []}}
        for roots, heap, views in states]}


A, B, C = node(0x10, 1), node(0x20, 2), node(0x30, 3)
A2 = node(0x10, 5)
VIEW = {"kind": "heap", "writable": True, "text": "9000-a000 rw-p [heap]"}


def cases():
    """(what changed from one state to the next, the facts), each state's
    objects shared with the one before it as the collector shares them."""
    heap = {"0x10 int": A, "0x20 int": B}
    elements = [A, B]
    return [
        ("nothing", moments(([], heap, {}), ([], heap, {}))),
        ("a key added at the end",
         moments(([], heap, {}), ([], {**heap, "0x30 int": C}, {}))),
        ("a key added in the middle of sorted keys", moments(
            ([], {}, {"0x10": VIEW, "0x30": VIEW}),
            ([], {}, {"0x10": VIEW, "0x20": VIEW, "0x30": VIEW}))),
        ("a key dropped",
         moments(([], heap, {}), ([], {"0x20 int": B}, {}))),
        ("a value changed in place",
         moments(([], heap, {}), ([], {"0x10 int": A2, "0x20 int": B}, {}))),
        ("the kept keys reordered", moments(
            ([], heap, {}), ([], {"0x20 int": B, "0x10 int": A}, {}))),
        ("an element pushed", moments(
            ([{"name": "v", "value": vector(0x40, elements)}], {}, {}),
            ([{"name": "v", "value": vector(0x40, elements + [C])}], {},
             {}))),
        ("the elements moved to a new buffer", moments(
            ([{"name": "v", "value": vector(0x40, elements)}], {}, {}),
            ([{"name": "v", "value": vector(0x40, [C, A2])}], {}, {}))),
        ("a root that holds no value", moments(
            ([{"name": "r", "location": "optimized out"}], {}, {}),
            ([{"name": "r", "location": "optimized out", "value": None}],
             {}, {}))),
    ]


class SharedTest(unittest.TestCase):
    def test_compact_facts_read_back_as_written_whole(self):
        for what, facts in cases():
            with self.subTest(what):
                whole = json.loads(json.dumps(facts))
                written = json.loads(json.dumps(shared.share(facts)))
                self.assertIn("shared", written)
                back = shared.expand(written)
                self.assertEqual(json.dumps(back), json.dumps(whole))

    def test_what_a_state_shares_is_written_once(self):
        person = {"kind": "record", "type": "Person2", "address": 0x9000,
                  "fields": [["Age", node(0x9020, 30)]]}
        facts = moments(*[([], {"0x9000 Person2": person}, {})] * 50)
        written = json.dumps(shared.share(facts))
        self.assertEqual(written.count('"Person2"'), 1)

    def test_the_report_on_compact_facts_is_the_report_on_whole_ones(self):
        facts = Run().facts()
        result, whole = run_report(copy.deepcopy(facts))
        self.assertEqual(result.returncode, 0, result.stderr)
        result, compact = run_report(shared.share(facts))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.dumps(compact), json.dumps(whole))


if __name__ == "__main__":
    where_run_fixture.SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
