"""Runs tools/where-records-live, as a learner would, on a copy of the
sources whose loop makes five records, so that the vector's buffer grows
four times, and checks the page in headless Chromium: every box keeps its
place from step to step, the regions keep their order, and every other
check of the page holds. The user's own tree is never edited.

Usage: where_records_growth_test.py TOOL
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import where_records_page_check

TOOL = None
LOOP = "for (std::int64_t i = 0; i < 3; ++i)"


def copy_tree(source, target):
    """The working tree as git sees it, without what it ignores (builds)."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"], cwd=source, check=True,
        capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        path = os.path.join(source, name)
        if not os.path.lexists(path):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(target, name)),
                    exist_ok=True)
        shutil.copy2(path, os.path.join(target, name), follow_symlinks=False)


class FiveRecordsTest(unittest.TestCase):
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
                                 "escape/reference_transfer.cpp: make five "
                                 "records another way")
        with open(source, "w", encoding="utf-8") as f:
            f.write(text.replace(LOOP, LOOP.replace("< 3", "< 5")))
        cls.page = os.path.join(cls.folder.name, "where.html")
        report = os.path.join(cls.folder.name, "where.json")
        result = subprocess.run(
            [os.path.join(tree, "tools", "where-records-live"), "--json",
             report, "--html", cls.page], capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=900)
        if result.returncode != 0:
            raise AssertionError("the tool failed:\n" + result.stdout
                                 + result.stderr)
        with open(report) as f:
            cls.seen = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_run_makes_five_records_in_four_growths(self):
        steps = self.seen["steps"]
        self.assertEqual([s["event"] for s in steps].count("growth"), 4)
        records = max(({p["what"] for p in s["places"]
                        if p["what"].startswith("*globalPersonSlice[")}
                       for s in steps), key=len)
        self.assertEqual(len(records), 5, records)

    def test_the_page_keeps_every_box_in_its_place(self):
        shots = os.environ.get("WHERE_RECORDS_SHOTS",
                               os.path.join(self.folder.name, "shots"))
        where_records_page_check.check_page(
            self.page, self.seen, os.path.join(shots, "five-records"))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
