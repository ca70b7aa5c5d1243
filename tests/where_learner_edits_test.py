"""Runs tools/where-records-live on copies of the tree that a learner has
edited, and checks what the report does with each edit: a true story for
an edit it follows (a global renamed: it knows no names), one line naming
the type and where it is declared for the ones it cannot, with nothing
written. The user's own tree is never edited.

Usage: where_learner_edits_test.py TOOL
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def copy_of_tree(top, folder):
    """The committed tree's files, as a learner's clone has them."""
    files = subprocess.run(["git", "-C", top, "ls-files", "-z"],
                           capture_output=True, check=True).stdout
    for name in files.decode().split("\0"):
        if not name:
            continue
        target = os.path.join(folder, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(top, name), target)


def edit(folder, file, old, new):
    path = os.path.join(folder, file)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{file} no longer holds {old!r}")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def with_global(declaration, include):
    """An edit that adds a namespace-scope variable next to globalPerson."""
    return [
        ("escape/reference_transfer.hpp", "#include <vector>",
         f"#include <vector>\n#include <{include}>"),
        ("escape/reference_transfer.cpp",
         "std::unique_ptr<Person2> globalPerson;",
         f"std::unique_ptr<Person2> globalPerson;\n{declaration};"),
    ]


# Each edit that the report cannot follow, and the one line it must say.
REFUSED = [
    ("a std::map", with_global("std::map<int, Person2> globalIndex", "map"),
     r"escape/reference_transfer\.cpp:4: std::map<int, Person2> is not "
     r"followed"),
    # Used, so that the optimizer keeps it.
    ("a std::list", with_global("std::list<Person2> globalQueue", "list") +
     [("escape/reference_transfer.cpp", "  globalPerson =",
       '  globalQueue.push_back(Person2{"Dan", 40});\n  globalPerson =')],
     r"escape/reference_transfer\.cpp:4: std::list<Person2> is not "
     r"followed"),
]

RENAMED = (
    [(file, "> globalPerson;", "> globalBob;")
     for file in ("escape/reference_transfer.hpp",
                  "escape/reference_transfer.cpp")] +
    [("escape/reference_transfer.cpp", "  globalPerson =", "  globalBob ="),
     ("escape/main.cpp", "*globalPerson", "*globalBob")])

# Each edit that the report follows, and what its story must say. The
# edits of the catalogue of experiments (where/experiments) have their own
# lessons in where_experiments_test.py.
FOLLOWED = [
    ("the global renamed", RENAMED),
]


class LearnerEditsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
        cls.seen = {}
        for name, edits in FOLLOWED:
            cls.seen[name] = cls.report(edits)

    @classmethod
    def report(cls, edits, *args):
        folder = tempfile.mkdtemp(prefix="where-edit-")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        copy_of_tree(cls.top, folder)
        for file, old, new in edits:
            edit(folder, file, old, new)
        out = os.path.join(folder, "report.json")
        run = subprocess.run(
            [os.path.join(folder, "tools", "where-records-live"), "--json",
             out, *args], capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=900)
        seen = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                seen = json.load(f)
        return run, seen

    def test_an_edit_it_cannot_follow_is_refused_in_one_line(self):
        for name, edits, said in REFUSED:
            with self.subTest(name):
                run, seen = self.report(edits)
                self.assertEqual(run.returncode, 1, run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertRegex(lines[0], "^where-records-live: " + said)
                self.assertNotIn("Traceback", run.stderr)
                self.assertIsNone(seen, "a report was written")

    def test_a_renamed_global_is_followed_by_its_type(self):
        run, seen = self.seen["the global renamed"]
        self.assertEqual(run.returncode, 0, run.stderr)
        steps = seen["steps"]
        owned = [s for s in steps for p in s["places"]
                 if p["what"] == "*globalBob"
                 and p.get("value", {}).get("Name") == "Bob"]
        self.assertTrue(owned, "Bob is never named for globalBob")
        self.assertFalse([p["what"] for s in steps for p in s["places"]
                          if p["what"] in ("globalPerson", "*globalPerson")])
        self.assertTrue(any("globalBob" in s["caption"]["en"]
                            and "deletes Bob" in s["caption"]["en"]
                            for s in steps))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
