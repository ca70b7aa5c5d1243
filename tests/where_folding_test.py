"""Runs tools/where-records-live, as a learner would, on a copy of the
sources whose loop pushes 40 records, and checks the folded story against
the run: every element is made once and freed once, every growth is told
on its own with its capacity, and each folded step's counts, capacity and
last element (its value and address, as the table's stop after the loop
reads them from every step) are true. One run for every check; the user's
own tree is never edited.

On fixed facts of a loop of 20 pushes (where_run_fixture), where/report.py
folded against --unfolded: the same run, and a step named after a fold
named by its number in the story told.

Usage: where_folding_test.py TOOL
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import where_run_fixture
from where_records_growth_test import LOOP, copy_tree
from where_run_fixture import Run

TOOL = None
PUSHES = 40
VECTOR = "globalPersonSlice"
ELEMENT = re.compile(r"^\*globalPersonSlice\[(\d+)\]$")


def indices(names):
    return [int(m[1]) for m in map(ELEMENT.match, names) if m]


class FortyPushesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        tree = os.path.join(cls.folder.name, "tree")
        copy_tree(os.path.dirname(os.path.dirname(os.path.abspath(TOOL))),
                  tree)
        source = os.path.join(tree, "escape", "reference_transfer.cpp")
        with open(source, encoding="utf-8") as f:
            text = f.read()
        if LOOP not in text:
            raise AssertionError(f"{LOOP!r} is no longer in "
                                 "escape/reference_transfer.cpp: make the "
                                 "40 records another way")
        with open(source, "w", encoding="utf-8") as f:
            f.write(text.replace(LOOP, LOOP.replace("< 3", f"< {PUSHES}")))
        report = os.path.join(cls.folder.name, "where.json")
        result = subprocess.run(
            [os.path.join(tree, "tools", "where-records-live"), "--json",
             report], capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=900)
        if result.returncode != 0:
            raise AssertionError("the tool failed:\n" + result.stdout
                                 + result.stderr)
        with open(report) as f:
            cls.seen = json.load(f)
        cls.steps = cls.seen["steps"]
        cls.folds = [s for s in cls.steps if "folded" in s]
        # The table's stop after the loop, taken from every step.
        cls.after_loop = next(s for s in cls.seen["stops"]
                              if s["after"] == "addToGlobalSlice")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def each_stop(self, change):
        """What each stop of the run did (change: "made" or "freed"), told
        or folded, in the run's order."""
        for step in self.steps:
            stood_for = step["folded"]["stood_for"] if "folded" in step \
                else [step]
            for stop in stood_for:
                yield stop["changes"].get(change, [])

    def test_the_program_says_it_stored_every_record(self):
        self.assertIn(f"{PUSHES}个Person", self.seen["output"])

    def test_the_loop_and_the_destructor_are_folded(self):
        self.assertGreaterEqual(len(self.folds), 2)
        self.assertLess(len(self.steps), sum(
            s["folded"]["steps"] if "folded" in s else 1
            for s in self.steps) // 2)

    def test_every_stop_of_the_run_is_kept_in_order(self):
        number = 0
        for step in self.steps:
            if "folded" not in step:
                number += 1
                continue
            fold = step["folded"]
            self.assertEqual(fold["first"], number + 1)
            self.assertEqual(fold["last"] - fold["first"] + 1,
                             fold["steps"])
            self.assertEqual(len(fold["stood_for"]), fold["steps"])
            number = fold["last"]

    def test_every_element_is_made_once_and_freed_once(self):
        for change in ("made", "freed"):
            with self.subTest(change=change):
                found = [i for names in self.each_stop(change)
                         for i in indices(names)]
                self.assertEqual(sorted(found), list(range(PUSHES)))

    def test_the_first_iterations_are_told_in_full(self):
        told = [i for s in self.steps if "folded" not in s
                for i in indices(s["changes"]["made"])]
        self.assertEqual(told[:9], list(range(9)))
        first = min(i for s in self.folds
                    for i in indices(s["folded"]["stood_for"][0]["changes"]
                                     .get("made", [])))
        self.assertGreater(first, 3)

    def test_every_growth_is_told_on_its_own_with_its_capacity(self):
        growths = [s["reallocation"] for s in self.steps
                   if "reallocation" in s]
        self.assertEqual([g["capacity_after"] for g in growths],
                         [1, 2, 4, 8, 16, 32, 64])
        self.assertEqual(growths, [
            {k: v for k, v in g.items() if k != "storage_after_region"}
            for g in self.seen["stops"][-1]["growths"]])
        for fold in self.folds:
            self.assertNotIn("growth", [s["event"] for s in
                                        fold["folded"]["stood_for"]])

    def test_each_folded_iteration_is_true_to_the_run(self):
        places = {p["what"]: p for p in self.after_loop["places"]}
        capacity = 0
        loop_folds = 0
        for step in self.steps:
            if "reallocation" in step:
                capacity = step["reallocation"]["capacity_after"]
            if "folded" not in step or step["event"] != "new":
                continue
            loop_folds += 1
            made = [i for stop in step["folded"]["stood_for"]
                    for i in indices(stop["changes"].get("made", []))]
            last = made[-1]
            vector = next(p for p in step["places"] if p["what"] == VECTOR)
            self.assertEqual(vector["capacity"], capacity)
            self.assertEqual(vector["length"], last + 1)
            element = places[f"*{VECTOR}[{last}]"]
            value = "{Name:Person%d Age:%d}" % (last, last + 20)
            en, zh = step["caption"]["en"], step["caption"]["zh"]
            for said in (
                    f"{len(made):,} more iterations",
                    f"elements [{made[0]}] to [{last}]",
                    f"the capacity stays {capacity:,}",
                    f"holds {last + 1:,} elements",
                    f"element [{last}], owns {value}, at "
                    f"{element['address']:#x}"):
                self.assertIn(said, en)
            for said in (f"{len(made):,} 次迭代", f"容量一直是 {capacity:,}",
                         f"元素 [{last}]", value,
                         f"{element['address']:#x}"):
                self.assertIn(said, zh)
            self.assertIn("--unfolded", en)
        self.assertGreaterEqual(loop_folds, 1)

    def test_the_folded_destructor_counts_its_blocks(self):
        fold = next(s for s in self.folds if s["event"] == "delete")
        released = [b for stop in fold["folded"]["stood_for"]
                    for b in stop["released"]]
        freed = [i for stop in fold["folded"]["stood_for"]
                 for i in indices(stop["changes"].get("freed", []))]
        self.assertEqual(len(released), len(freed))
        self.assertIn(f"elements [{freed[0]}] to [{freed[-1]}]",
                      fold["caption"]["en"])
        self.assertIn(f"{len(released):,} heap blocks, "
                      f"{sum(b[1] for b in released):,} bytes in all",
                      fold["caption"]["en"])


class LoopRun(Run):
    """The shipped run with a loop of many pushes: each record at an address
    of its own, each buffer too, except that the record made just after a
    growth gets the address of the buffer that growth freed, as glibc's
    allocator hands it out."""

    def __init__(self, pushes):
        super().__init__()
        self.pushes = pushes

    def facts(self, end=True):
        push = self.push_back

        def loop(name, *_, **__):
            if name != "Person0":
                return  # the shipped run's second push: the loop made it
            freed = None
            for i in range(self.pushes):
                at, freed = freed or 0xa000 + 0x40 * i, None
                if len(self.held) < self.capacity:
                    push(f"Person{i}", 20 + i, at)
                    continue
                freed = self.buffer or None
                push(f"Person{i}", 20 + i, at,
                     0x10000 + 0x1000 * self.capacity.bit_length(),
                     8 * (self.capacity * 2 or 1), old_buffer=freed)

        self.push_back = loop
        return super().facts(end)


def report(facts, *options):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "facts.json")
        told = os.path.join(folder, "report.json")
        with open(path, "w") as f:
            json.dump(facts, f)
        result = subprocess.run(
            [sys.executable, where_run_fixture.SCRIPT, path, "--json", told,
             *options], capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("where/report.py failed:\n" + result.stderr)
        with open(told) as f:
            return json.load(f)


class FoldedStoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        facts = LoopRun(20).facts()
        cls.folded = report(facts)["steps"]
        cls.unfolded = report(facts, "--unfolded")["steps"]

    def test_unfolded_tells_every_step_and_folded_stands_for_each(self):
        self.assertFalse(any("folded" in s for s in self.unfolded))
        self.assertEqual(sum(s["folded"]["steps"] if "folded" in s else 1
                             for s in self.folded), len(self.unfolded))
        number = 0
        for step in self.folded:
            if "folded" not in step:
                number += 1
                told = self.unfolded[number - 1]
                self.assertEqual(
                    {k: v for k, v in step.items()
                     if k not in ("caption", "sentences")},
                    {k: v for k, v in told.items()
                     if k not in ("caption", "sentences")})
                continue
            fold = step["folded"]
            stood_for = self.unfolded[fold["first"] - 1:fold["last"]]
            number = fold["last"]
            # The picture is the last moment folded, as it was.
            self.assertEqual(step["places"], stood_for[-1]["places"])
            self.assertEqual(step["blocks"], stood_for[-1]["blocks"])
            self.assertEqual([s["changes"].get("made") or None
                              for s in fold["stood_for"]],
                             [s["changes"]["made"] or None
                              for s in stood_for])
        self.assertGreaterEqual(sum("folded" in s for s in self.folded), 2)

    def test_a_step_named_after_a_fold_is_named_by_its_number_now(self):
        checked = 0
        for step in self.folded:
            for sentence in step["sentences"]:
                found = re.search(r"freed at step (\d+)", sentence["en"])
                if not found:
                    continue
                address = int(re.search(r"0x[0-9a-f]+", sentence["en"])[0],
                                        16)
                named = int(found[1])
                self.assertIn(f"第 {named} 步", sentence["zh"])
                freeing = self.folded[named - 1]
                self.assertIn(address, [b["address"] for b in
                                        freeing["released"]], sentence)
                # A number that a fold before it changed.
                checked += any("folded" in s for s in self.folded[:named])
        self.assertGreaterEqual(checked, 1)

    def test_the_shipped_run_folds_nothing(self):
        facts = Run().facts()
        self.assertEqual(report(facts), report(facts, "--unfolded"))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    where_run_fixture.SCRIPT = os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(TOOL))), "where",
        "report.py")
    unittest.main(verbosity=2)
