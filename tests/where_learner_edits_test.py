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
    # A function's result bound to a const reference: the temporary lives
    # on under the reference's name, and is never drawn as ended.
    ("a result bound to a const reference",
     [("escape/main.cpp", "  addToGlobalSlice();\n",
       "  addToGlobalSlice();\n"
       "  const std::string& kept = textForm(*globalPerson);\n"
       "  globalPerson.reset();\n"
       "  writeLine(kept + \"\\n\");\n")]),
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
    # An owner local to main that lives on while later temporaries come
    # and go, one at an address an earlier temporary was given back from.
    ("a local owner among temporaries",
     [("escape/main.cpp", "#include <string>\n",
       "#include <memory>\n#include <string>\n"),
      ("escape/main.cpp", "  addToGlobal();\n",
       "  auto mine = std::make_unique<Person2>(Person2{\"Dana\", 40});\n"
       "  writeLine(\"local: \" + textForm(*mine) + \"\\n\");\n\n"
       "  addToGlobal();\n")]),
]

RT, HPP, MAIN = ("escape/reference_transfer.cpp",
                 "escape/reference_transfer.hpp", "escape/main.cpp")

# Types of a kind of their own, each read by its reader. Kinds that do not
# interfere share one edit (one run of the tool each).
READ_BY_TYPE = [
    # A reference returned by a function, a built-in array of records whose
    # long names are on the heap, a function-local static and a
    # string_view that looks at a string's characters.
    ("a reference, an array, a static and a view", [
        (HPP, "#include <string>\n",
         "#include <string>\n#include <string_view>\n"),
        (HPP, "OUT_OF_LINE Person2* storePerson(Person2* p);",
         "OUT_OF_LINE Person2& storePerson(Person2& p);\n"
         "OUT_OF_LINE const Person2& cachedPerson();\n"
         "extern Person2 globalArray[3];\n"
         "extern std::string_view globalView;"),
        (RT, "Person2* storePerson(Person2* p) { return p; }",
         "Person2 globalArray[3];\nstd::string_view globalView;\n\n"
         "Person2& storePerson(Person2& p) { return p; }\n\n"
         "const Person2& cachedPerson() {\n"
         "  static Person2 cached{\"Cached, with a name for the heap\", 7};\n"
         "  static std::int64_t calls = 0;\n"
         "  ++calls;\n  cached.Age = 6 + calls;\n"
         "  return cached;\n}"),
        (RT, "Person2{\"Bob\", 30});\n",
         "Person2{\"Bob\", 30});\n  globalView = globalPerson->Name;\n"),
        (RT, "  for (std::int64_t i = 0; i < 3; ++i) {\n",
         "  for (std::int64_t i = 0; i < 3; ++i) {\n"
         "    globalArray[i] = Person2{\"A name too long to fit \" + "
         "std::to_string(i), i};\n"),
        (MAIN, "  Person2* storedP = storePerson(&p);\n"
         "  writeLine(\"引用传递：\" + textForm(*storedP) + \"\\n\");",
         "  Person2& storedRef = storePerson(p);\n"
         "  writeLine(\"引用传递：\" + textForm(storedRef) + \"\\n\");"),
        (MAIN, "  addToGlobalSlice();\n",
         "  writeLine(textForm(cachedPerson()) + \"\\n\");\n"
         "  writeLine(globalView);\n  addToGlobalSlice();\n")]),
    # N objects in one block, by make_unique<T[]> and by new T[]; and an
    # owner moved into a local that the debugger keeps in pieces.
    ("arrays on the heap and a moved owner", [
        (HPP, "extern std::unique_ptr<Person2> globalPerson;",
         "extern std::unique_ptr<Person2> globalPerson;\n"
         "extern std::unique_ptr<Person2[]> globalTeam;\n"
         "extern Person2* globalCrowd;"),
        (RT, "std::unique_ptr<Person2> globalPerson;",
         "std::unique_ptr<Person2> globalPerson;\n"
         "std::unique_ptr<Person2[]> globalTeam;\nPerson2* globalCrowd;"),
        (RT, "Person2{\"Bob\", 30});\n",
         "Person2{\"Bob\", 30});\n"
         "  globalTeam = std::make_unique<Person2[]>(3);\n"
         "  globalTeam[1] = Person2{\"Member\", 2};\n"
         "  globalCrowd = new Person2[3];\n"
         "  globalCrowd[2] = Person2{\"Crowd\", 3};\n"),
        (MAIN, "  addToGlobalSlice();\n",
         "  std::unique_ptr<Person2> mine = std::move(globalPerson);\n"
         "  writeLine(textForm(*mine) + \"\\n\");\n"
         "  delete[] globalCrowd;\n  globalCrowd = nullptr;\n"
         "  addToGlobalSlice();\n")]),
]
PERSON_SIZE = 40  # std::string and std::int64_t
COOKIE = 8  # new T[n]'s count before the first element


def places(step, what):
    return [p for p in step["places"] if p["what"] == what]


def path(name, *steps):
    return {"root": {"variable": name, "scope": "static"},
            "steps": [list(s) for s in steps]}


class ReadByTypeTest(unittest.TestCase):
    """Each type is read by its own reader: the facts of each story, as the
    JSON's places and blocks hold them, against what the edit made."""

    @classmethod
    def setUpClass(cls):
        cls.top = os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))
        cls.seen = {}
        for name, edits in READ_BY_TYPE:
            cls.seen[name] = LearnerEditsTest.report.__func__(cls, edits)

    def story(self, name):
        run, seen = self.seen[name]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        return seen["steps"]

    def test_a_reference_refers_to_its_object_and_owns_nothing(self):
        steps = self.story("a reference, an array, a static and a view")
        referring = 0
        for number, step in enumerate(steps, 1):
            for place in places(step, "storedRef"):
                with self.subTest(step=number):
                    if place["location"] == "optimized out":
                        self.assertIsNone(place.get("refers"))
                        continue
                    referring += 1
                    self.assertEqual(place["shape"], "reference")
                    self.assertNotIn("holds", place)
                    p = places(step, "p")[0]
                    self.assertEqual(place["refers"], p["address"])
                    self.assertIn({"from": "storedRef", "to": p["address"],
                                   "kind": "refers"},
                                  [{k: a[k] for k in ("from", "to", "kind")}
                                   for a in step["arrows"]])
            # Nothing is reached through it, and no block is its.
            self.assertFalse([p["what"] for p in step["places"]
                              if "storedRef" in p["what"]
                              and p["what"] != "storedRef"])
            self.assertFalse([b for b in step["blocks"]
                              if "storedRef" in (b["what"] or "")])
            self.assertFalse([r for r in step["released"]
                              if "storedRef" in r["what"]])
        self.assertGreater(referring, 0, "storedRef is never seen")

    def test_an_arrays_elements_are_places_inside_it(self):
        steps = self.story("a reference, an array, a static and a view")
        # Once the loop has filled it, and before exit destroys it.
        step = next(s for s in steps if len(places(
            s, "globalArray[2].Name's characters")) == 1)
        array = places(step, "globalArray")[0]
        self.assertEqual((array["shape"], array["length"], array["type"]),
                         ("array", 3, "Person2[3]"))
        self.assertNotIsInstance(array.get("value"), list)
        blocks = {b["address"]: b for b in step["blocks"]}
        for i in range(3):
            with self.subTest(element=i):
                element = places(step, f"globalArray[{i}]")[0]
                self.assertEqual(element["inside"], "globalArray")
                self.assertEqual(element["address"],
                                 array["address"] + i * PERSON_SIZE)
                self.assertEqual(array["elements"][i], element["address"])
                self.assertEqual(element["value"], {
                    "Name": f"A name too long to fit {i}", "Age": i})
                characters = places(
                    step, f"globalArray[{i}].Name's characters")[0]
                self.assertEqual(characters["path"], path(
                    "globalArray", ("element", i), ("field", "Name"),
                    ("characters",)))
                block = blocks[characters["address"]]
                self.assertEqual(block["what"], characters["what"])
                self.assertTrue(block["owned"])

    def test_a_function_local_static_is_a_root_once_constructed(self):
        steps = self.story("a reference, an array, a static and a view")
        # Constructed on the first pass through its declaration: its
        # constructor allocates its name's block in cachedPerson's first
        # call, and from that step on it is there in every step.
        returned = next(i for i, s in enumerate(steps)
                        if s["event"] == "return"
                        and s.get("function") == "cachedPerson")
        made = returned - 1
        self.assertEqual(steps[made]["event"], "new")
        shown = [i for i, s in enumerate(steps) if places(s, "cached")]
        self.assertTrue(shown, "cached is never drawn")
        self.assertEqual(shown[0], made)
        self.assertEqual(places(steps[made], "cached.Name's characters")[0][
            "address"], next(b["address"] for b in steps[made]["blocks"]
                             if b["what"] == "cached.Name's characters"))
        self.assertEqual(shown, list(range(shown[0], shown[-1] + 1)))
        place = places(steps[shown[0]], "cached")[0]
        self.assertEqual(
            (place["kind"], place["scope"], place["local_static"],
             place["region"], place["value"]),
            ("variable", "static", "cachedPerson", "static data",
             {"Name": "Cached, with a name for the heap", "Age": 7}))
        self.assertRegex(place["declared"],
                         r"^escape/reference_transfer\.cpp:\d+$")
        self.assertTrue(places(steps[shown[0]], "cached.Name's characters"))
        # Initialised with a constant: there before anything runs, 0 until
        # the first call counts it.
        calls = [places(s, "calls") for s in steps[:returned + 1]]
        self.assertTrue(all(calls), "calls is not there from the start")
        self.assertEqual(
            ([c[0]["value"] for c in calls[:returned - 1]],
             calls[returned][0]["value"], calls[0][0]["local_static"]),
            ([0] * (returned - 1), 1, "cachedPerson"))

    def test_a_string_view_looks_at_characters_it_does_not_own(self):
        steps = self.story("a reference, an array, a static and a view")
        looked = 0
        for number, step in enumerate(steps, 1):
            self.assertFalse([b for b in step["blocks"]
                              if "globalView" in (b["what"] or "")])
            view = places(step, "globalView")
            if not view or view[0]["value"] != "Bob":
                continue
            bob = places(step, "*globalPerson")
            if not bob:
                continue
            with self.subTest(step=number):
                looked += 1
                # Bob's name is short: its characters are inside Bob, after
                # the string's pointer and length.
                self.assertEqual(
                    [(a["to"], a["kind"]) for a in step["arrows"]
                     if a["from"] == "globalView"],
                    [(bob[0]["address"] + 16, "looks")])
        self.assertGreater(looked, 0)

    def test_an_array_new_is_n_objects_in_one_block(self):
        steps = self.story("arrays on the heap and a moved owner")
        for owner, type_, filled in [
                ("globalTeam", "std::unique_ptr<Person2[]>",
                 {1: {"Name": "Member", "Age": 2}}),
                ("globalCrowd", "Person2*",
                 {2: {"Name": "Crowd", "Age": 3}})]:
            with self.subTest(owner):
                step = next(s for s in steps if places(s, f"*{owner}") and
                            all(places(s, f"{owner}[{i}]")[0]["value"] ==
                                value for i, value in filled.items()))
                self.assertEqual(places(step, owner)[0]["type"], type_)
                objects = places(step, f"*{owner}")[0]
                self.assertEqual((objects["shape"], objects["type"],
                                  objects["length"]),
                                 ("array", "Person2[3]", 3))
                block = next(b for b in step["blocks"]
                             if b["what"] == f"*{owner}")
                # One block: the count, then the three objects.
                self.assertEqual((block["address"], block["size"]),
                                 (objects["address"] - COOKIE,
                                  COOKIE + 3 * PERSON_SIZE))
                for i in range(3):
                    self.assertEqual(places(step, f"{owner}[{i}]")[0][
                        "address"], objects["address"] + i * PERSON_SIZE)
        self.assertFalse([p["type"] for s in steps for p in s["places"]
                          if "[0]" in (p.get("type") or "")])

    def test_a_moved_owner_is_read_whole_or_not_visible(self):
        steps = self.story("arrays on the heap and a moved owner")
        seen = []
        for number, step in enumerate(steps, 1):
            for mine in places(step, "mine"):
                with self.subTest(step=number):
                    if mine.get("shape") is None:
                        self.assertIn(mine["location"],
                                      ("not visible", "optimized out"))
                        self.assertIsNone(mine["value"])
                        continue
                    self.assertNotEqual(mine["holds"], 0,
                                        "mine read as empty")
                    self.assertEqual(places(step, "*mine")[0]["value"],
                                     {"Name": "Bob", "Age": 30})
                    seen.append(number)
        self.assertTrue(seen, "mine is never read")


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
        brace = next(s for s in seen["steps"] if s["event"] == "return"
                     and "the last declared first (" in s["caption"]["en"])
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
