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

import where_records_page_check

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
    # A record inside a record, and a record that owns the next one.
    ("a struct field that is a struct",
     [("escape/reference_transfer.hpp", "struct Person2 {",
       "struct Address {\n  std::string City;\n  std::int64_t Zip;\n};\n\n"
       "struct Person2 {"),
      ("escape/reference_transfer.hpp", "  std::int64_t Age;\n",
       "  std::int64_t Age;\n  Address Home{\"Beijing\", 100000};\n")]),
    ("a chain of owners",
     [("escape/reference_transfer.hpp", "  std::int64_t Age;\n",
       "  std::int64_t Age;\n  std::unique_ptr<Person2> Next;\n"),
      ("escape/reference_transfer.cpp", "Person2{\"Bob\", 30});\n",
       "Person2{\"Bob\", 30});\n  globalPerson->Next = "
       "std::make_unique<Person2>(Person2{\"Child\", 5});\n")]),
    # Blocks made before main, by a global's constructor, and a range-for
    # whose hidden iterators are the compiler's, not ours.
    ("a global string and a range-for",
     [("escape/reference_transfer.cpp",
       "std::unique_ptr<Person2> globalPerson;",
       "std::unique_ptr<Person2> globalPerson;\nstd::string motto = "
       "\"a global string long enough for the heap\";"),
      ("escape/main.cpp", "  const auto count",
       "  for (const auto& q : globalPersonSlice) {\n"
       "    writeLine(q->Name + \"\\n\");\n  }\n  const auto count")]),
    # Owners at namespace scope in a second file: C++ fixes the order of
    # their destruction within a file, not between files.
    ("owners in two files",
     [("escape/main.cpp", "int main() {",
       "std::string greeting = \"a global string long enough for the "
       "heap\";\nstd::unique_ptr<Person2> mainPerson;\n\nint main() {"),
      ("escape/main.cpp", "  addToGlobal();\n",
       "  addToGlobal();\n  mainPerson = std::make_unique<Person2>("
       "Person2{\"Eve\", 50});\n")]),
    # Results that initialise variables of ours: no temporary in between.
    ("results into variables",
     [("escape/reference_transfer.hpp", "OUT_OF_LINE void addToGlobal();",
       "OUT_OF_LINE void addToGlobal();\n"
       "OUT_OF_LINE Person2 makePerson(std::int64_t age);"),
      ("escape/reference_transfer.cpp",
       "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", 30});",
       "  auto made = std::make_unique<Person2>(Person2{\"Bob\", 30});\n"
       "  globalPerson = std::move(made);"),
      ("escape/reference_transfer.cpp", "void addToGlobalSlice() {",
       "Person2 makePerson(std::int64_t age) {\n"
       "  return Person2{\"Somebody with a long name\", age};\n}\n\n"
       "void addToGlobalSlice() {"),
      ("escape/main.cpp", "  addToGlobal();\n",
       "  addToGlobal();\n  const Person2 someone = makePerson(40);\n"
       "  writeLine(textForm(someone) + \"\\n\");\n")]),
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
        page = os.path.join(folder, "report.html")
        run = subprocess.run(
            [os.path.join(folder, "tools", "where-records-live"), "--json",
             out, "--html", page, *args], capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=900)
        seen = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                seen = json.load(f)
            seen["page"] = page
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

    def test_an_edit_it_follows_gets_a_true_page(self):
        for name, _ in FOLLOWED:
            with self.subTest(name):
                run, seen = self.seen[name]
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(seen["problems"], [])
                for number, step in enumerate(seen["steps"], 1):
                    self.assertTrue(step["source"], f"step {number}")
                shots = tempfile.mkdtemp(prefix="where-edit-shots-")
                self.addCleanup(shutil.rmtree, shots, ignore_errors=True)
                where_records_page_check.check_page(seen["page"], seen,
                                                    shots)

    def test_a_chain_of_owners_is_destroyed_link_by_link(self):
        run, seen = self.seen["a chain of owners"]
        child = [p for s in seen["steps"] for p in s["places"]
                 if p["what"] == "*globalPerson->Next"]
        self.assertTrue(child, "the second link is never drawn")
        self.assertEqual(child[0]["value"]["Name"], "Child")
        said = [s["caption"]["en"] for s in seen["steps"]
                if s["released"] and s["released"][0]["what"] ==
                "*globalPerson->Next"]
        self.assertEqual(len(said), 1)
        self.assertIn("globalPerson->Next deletes Child", said[0])
        # The root's destructor deletes the first link once, not at each.
        ends = [s for s in seen["steps"] if "it deletes Bob" in
                s["caption"]["en"]]
        self.assertEqual(len(ends), 1)

    def test_static_destruction_is_ordered_within_a_file_only(self):
        run, seen = self.seen["owners in two files"]
        self.assertEqual(run.returncode, 0, run.stderr)
        brace = next(s for s in seen["steps"] if "reaches its closing brace"
                     in s["caption"]["en"])
        orders = {found.group(1): re.findall(r"(\w+) \(line \d+\)",
                                             found.group(2))
                  for found in re.finditer(r"so in ([^:]+): ([^.]*)\.",
                                           brace["caption"]["en"])}
        self.assertEqual(orders, {
            "escape/main.cpp": ["mainPerson", "greeting"],
            "escape/reference_transfer.cpp": ["globalPersonSlice",
                                              "globalPerson"]})
        self.assertIn("Between files, C++ leaves that order unspecified",
                      brace["caption"]["en"])
        # Each file's order is the order the run destroyed them in.
        destroyed = []
        for step in seen["steps"][seen["steps"].index(brace):]:
            found = re.match(r"exit runs the destructor of (\w+)",
                             step["caption"]["en"])
            if found and found.group(1) not in destroyed:
                destroyed.append(found.group(1))
        for file, order in orders.items():
            with self.subTest(file):
                self.assertEqual([d for d in destroyed if d in order], order)

    def test_a_result_that_initialises_a_variable_is_no_temporary(self):
        run, seen = self.seen["results into variables"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = " ".join(s["caption"]["en"] for s in seen["steps"])
        # make_unique's result initialises made; makePerson's, someone.
        made = [s["caption"]["en"] for s in seen["steps"]
                if s["source"] == "escape/reference_transfer.cpp:9"
                and s["event"] == "new"]
        self.assertEqual(len(made), 1)
        self.assertNotIn("make_unique returns a temporary", made[0])
        self.assertNotIn("makePerson returns a Person2 by value: the result "
                         "is a temporary", said)
        for step in seen["steps"]:
            self.assertFalse([p["what"] for p in step["places"]
                              if p["what"] in ("makePerson's result",
                                               "make_unique's result")])
        self.assertTrue(any(p["what"] == "someone" for s in seen["steps"]
                            for p in s["places"]))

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
