"""Each step of the placement story is told by the narrator of the function
that ran, never by the nearest story: first on fixed chains of library
functions (as the collector records them at operator new and delete), then
on real runs of edits a learner makes that no experiment names: an erase
and a shrink_to_fit, new[] and delete[], a declared destructor (which takes
away the implicit move, so copies run), and a pointer kept into a vector
that reallocates, which crashes the program.

Usage: where_narrators_test.py TOOL       (both parts)
       where_narrators_test.py --fixed    (the fixed chains only)
"""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "where"))
import narrators  # noqa: E402

TOOL = None

VECTOR = "std::vector<std::unique_ptr<Person2>>"
GROW = [f"{VECTOR}::push_back(std::unique_ptr<Person2>&&)",
        f"void {VECTOR}::_M_realloc_insert<std::unique_ptr<Person2>>("
        "iterator, std::unique_ptr<Person2>&&)",
        "std::_Vector_base<std::unique_ptr<Person2>>::_M_allocate("
        "unsigned long)"]
STRING = ["std::__cxx11::basic_string<char> std::operator+<char>(char "
          "const*, std::__cxx11::basic_string<char>&&)",
          "std::__cxx11::basic_string<char>::_M_create(unsigned long&, "
          "unsigned long)"]


class WhatRanTest(unittest.TestCase):
    def test_the_function_that_ran_chooses_the_narrator(self):
        # (case, chain outermost first, extra arguments, key, function, call)
        cases = [
            ("push_back reallocates", GROW, {}, "realloc",
             "_M_realloc_insert", "push_back"),
            ("shrink_to_fit", [f"{VECTOR}::shrink_to_fit()",
                               f"{VECTOR}::_M_shrink_to_fit()"], {},
             "realloc", "_M_shrink_to_fit", "shrink_to_fit"),
            ("reserve", [f"{VECTOR}::reserve(unsigned long)"], {},
             "realloc", "reserve", "reserve"),
            ("make_unique", ["std::make_unique<Person2, Person2>(Person2&&)"],
             {}, "make", "make_unique", "make_unique"),
            ("a copy inside make_unique",
             ["std::make_unique<Person2, Person2&>(Person2&)",
              "Person2::Person2(Person2 const&)",
              "std::__cxx11::basic_string<char>::basic_string("
              "std::__cxx11::basic_string<char> const&)"] + STRING[1:], {},
             "special", "Person2", "make_unique"),
            ("a copy while the vector reallocates",
             GROW[:2] + ["Person2::Person2(Person2 const&)"] + STRING[1:],
             {}, "special", "Person2", "push_back"),
            ("an implicit copy constructor, ours by its line", STRING[1:],
             {"ours": "Person2::Person2(Person2 const&)"}, "special",
             "Person2", "_M_create"),
            ("erase deletes through a move assignment",
             [f"{VECTOR}::erase(const_iterator)",
              f"{VECTOR}::_M_erase(iterator)",
              "std::unique_ptr<Person2>::operator=(std::unique_ptr<Person2>"
              "&&)", "std::unique_ptr<Person2>::reset(Person2*)",
              "std::default_delete<Person2>::operator()(Person2*) const"],
             {"made": False}, "remove", "_M_erase", "erase"),
            ("operator+ builds a text", STRING, {}, "string", "operator+",
             "operator+"),
            ("new[] that jumps into operator new", [], {"array": True},
             "array", "operator new[]", "operator new[]"),
            ("delete[]", [], {"array": True, "made": False}, "array",
             "operator delete[]", "operator delete[]"),
            ("a new-expression of ours", [], {}, "expression", None, None),
            ("a destructor at exit",
             ["_start", "__libc_start_main", "exit", "__run_exit_handlers",
              f"{VECTOR}::~vector()"], {"after_main": True}, "exit",
             "~vector", "~vector"),
            ("no function named (mingw-w64)", ["??", "??"], {}, "unnamed",
             None, None),
            ("a library function no narrator knows",
             ["std::function<void ()>::function<Big>(Big&&)",
              "std::_Function_base::_Base_manager<Big>::_M_init_functor("
              "std::_Any_data&, Big&&)",
              "std::_Function_base::_Base_manager<Big>::_M_create("
              "std::_Any_data&, Big&&, std::integral_constant<bool, false>)"],
             {}, "unexplained", "_M_init_functor", "function"),
        ]
        for case, chain, extra, key, function, call in cases:
            with self.subTest(case):
                ran = narrators.what_ran(chain, {"Person2"}, **extra)
                self.assertEqual((ran.key, ran.function, ran.call),
                                 (key, function, call))


def captions(seen):
    return [step["caption"]["en"] for step in seen["steps"]]


class LearnerEditsTest(unittest.TestCase):
    """Real runs of edited copies of the tree, with GCC."""

    EDITS = {
        "erase and shrink_to_fit": [
            ("escape/reference_transfer.cpp",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }\n",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }\n  globalPersonSlice.erase(globalPersonSlice.begin());\n"
             "  globalPersonSlice.shrink_to_fit();\n")],
        "new[] and delete[]": [
            ("escape/reference_transfer.cpp", "void addToGlobal() {",
             "void addToGlobal() {\n  Person2* several = new Person2[3];\n"
             "  several[1].Age = 7;\n  writeLine(std::to_string("
             "several[1].Age) + \"\\n\");\n  delete[] several;"),
            ("escape/reference_transfer.cpp",
             "#include \"reference_transfer.hpp\"",
             "#include \"reference_transfer.hpp\"\n"
             "#include \"write_line.hpp\"")],
        "a declared destructor": [
            ("escape/reference_transfer.hpp", "  std::int64_t Age;\n",
             "  std::int64_t Age;\n  ~Person2();\n"),
            ("escape/reference_transfer.cpp", "Person2* storePerson",
             "Person2::~Person2() { Age = -1; }\n\nPerson2* storePerson"),
            ("escape/reference_transfer.cpp", "\"Person\" + std::to_string(i)",
             "\"A person with a long name \" + std::to_string(i)")],
        # A pointer kept into the buffer across two reallocations: reading
        # through it reads freed memory, here a length that operator new
        # cannot serve, and the uncaught std::bad_alloc ends in abort().
        "a pointer kept across a reallocation": [
            ("escape/reference_transfer.hpp",
             "extern std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "extern std::vector<Person2> globalPersonSlice;"),
            ("escape/reference_transfer.cpp",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "std::vector<Person2> globalPersonSlice;"),
            ("escape/reference_transfer.cpp",
             "  for (std::int64_t i = 0; i < 3; ++i) {\n"
             "    globalPersonSlice.push_back(std::make_unique<Person2>(\n"
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }",
             "  globalPersonSlice.push_back(Person2{\"A person with a long "
             "name 0\", 20});\n  Person2* first = &globalPersonSlice[0];\n"
             "  globalPersonSlice.push_back(Person2{\"A person with a long "
             "name 1\", 21});\n  globalPersonSlice.push_back(Person2{\"A "
             "person with a long name 2\", 22});\n  writeLine(first->Name "
             "+ \"\\n\");"),
            ("escape/reference_transfer.cpp",
             "#include \"reference_transfer.hpp\"",
             "#include \"reference_transfer.hpp\"\n"
             "#include \"write_line.hpp\"")],
    }

    @classmethod
    def setUpClass(cls):
        import where_learner_edits_test as edits
        edits.TOOL = TOOL
        cls.edits = edits.LearnerEditsTest
        cls.edits.top = os.path.dirname(os.path.dirname(os.path.abspath(
            TOOL)))
        cls.seen = {name: cls.edits.report(changes)
                    for name, changes in cls.EDITS.items()}

    @classmethod
    def tearDownClass(cls):
        cls.edits.doClassCleanups()

    def test_shrink_to_fit_is_told_as_a_shrink_not_a_growth(self):
        run, seen = self.seen["erase and shrink_to_fit"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        shrink = [s for s in seen["steps"] if s.get("reallocation") and
                  s["reallocation"]["capacity_after"] <
                  s["reallocation"]["capacity_before"]]
        self.assertEqual(len(shrink), 1)
        self.assertIn("shrink_to_fit asks globalPersonSlice to reduce its "
                      "capacity to its size, 2", shrink[0]["caption"]["en"])
        self.assertEqual(shrink[0]["reallocation"]["capacity_after"], 2)
        self.assertNotIn("doubles", shrink[0]["caption"]["en"])
        # The erase's delete is told by erase, not as an assignment of ours.
        erased = [s for s in seen["steps"]
                  if s["caption"]["en"].startswith("erase removes")]
        self.assertEqual(len(erased), 1)
        self.assertEqual([r["size"] for r in erased[0]["released"]], [40])
        self.assertNotIn("the assignment deletes", " ".join(captions(seen)))

    def test_new_and_delete_of_an_array_are_told_as_such(self):
        run, seen = self.seen["new[] and delete[]"]
        self.assertEqual(run.returncode, 0, run.stderr)
        made = [s for s in seen["steps"]
                if s["caption"]["en"].startswith("A new[] expression")]
        freed = [s for s in seen["steps"]
                 if s["caption"]["en"].startswith("A delete[] expression")]
        self.assertEqual((len(made), len(freed)), (1, 1))
        # Three Person2 of 40 bytes and the count libstdc++ keeps before
        # them, in one block, freed whole.
        block = next(b for b in made[0]["blocks"]
                     if re.search(rf"{b['address']:#x}",
                                  made[0]["caption"]["en"]))
        self.assertEqual(block["size"], 3 * 40 + 8)
        self.assertEqual(freed[0]["released"][0]["address"],
                         block["address"])
        said = " ".join(captions(seen))
        self.assertNotIn("A new-expression allocates a Person2", said)
        self.assertNotIn("the assignment deletes", said)

    def test_a_copy_is_told_by_the_copy_constructor_that_ran(self):
        run, seen = self.seen["a declared destructor"]
        self.assertEqual(run.returncode, 0, run.stderr)
        copies = [c for c in captions(seen)
                  if c.startswith("The copy constructor of Person2 runs")]
        self.assertEqual(len(copies), 3, "one copy of each long name")
        self.assertFalse([c for c in captions(seen)
                          if c.startswith("The move constructor")])

    def test_a_crash_is_the_last_step_of_a_story_that_is_written(self):
        run, seen = self.seen["a pointer kept across a reallocation"]
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        self.assertRegex(run.stderr.splitlines()[-1],
                         r"^where-records-live: the program crashed with "
                         r"SIGABRT at escape/\S+:\d+; the story ends there$")
        self.assertIsNotNone(seen, "no report was written")
        last = seen["steps"][-1]
        self.assertEqual(last["event"], "crash")
        self.assertIn("SIGABRT", last["caption"]["en"])
        self.assertIn("std::bad_alloc", last["caption"]["en"])
        self.assertIn("SIGABRT", last["caption"]["zh"])
        self.assertFalse([s for s in seen["steps"] if s["event"] == "exit"])
        # The steps up to the crash stand: the three elements were stored.
        self.assertEqual(len([s for s in seen["steps"]
                              if s.get("reallocation")]), 3)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--fixed"]:
        sys.argv.pop(1)
        unittest.main(defaultTest="WhatRanTest")
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
