"""Each step of the placement story is told by the narrator of the function
that ran, never by the nearest story: first on fixed chains of library
functions (as the collector records them at operator new and delete), then
on real runs of edits a learner makes that no experiment names: an erase
and a shrink_to_fit, new[] and delete[], a declared destructor (which takes
away the implicit move, so copies run), and a pointer kept into a vector
that reallocates, which crashes the program; a raw pointer that only looks
at what an owner owns, an owner that lets go of its object, and assignments
of ours, copy and move.

Usage: where_narrators_test.py TOOL       (both parts)
       where_narrators_test.py --fixed    (the fixed chains only)
"""

import concurrent.futures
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
            ("a compiler's clone of a string's constructor",
             ["std::__cxx11::basic_string<char>::basic_string<std::allocator"
              "<char> >(char const*, std::allocator<char> const&) "
              "(.constprop.0)"] + STRING[1:], {}, "string", "basic_string",
             "basic_string"),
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


def captions(seen, language="en"):
    return [step["caption"][language] for step in seen["steps"]]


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
        # An erase with a pop_back right after it: no stop between them.
        "erase, then pop_back": [
            ("escape/reference_transfer.cpp",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }\n",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }\n  globalPersonSlice.erase(globalPersonSlice.begin());\n"
             "  globalPersonSlice.pop_back();\n")],
        "new[] and delete[]": [
            ("escape/reference_transfer.cpp", "void addToGlobal() {",
             "void addToGlobal() {\n  Person2* several = new Person2[3];\n"
             "  several[1].Age = 7;\n  writeLine(std::to_string("
             "several[1].Age) + \"\\n\");\n  delete[] several;"),
            ("escape/reference_transfer.cpp",
             "#include \"reference_transfer.hpp\"",
             "#include \"reference_transfer.hpp\"\n"
             "#include \"write_line.hpp\"")],
        # One element's object moved onto another element: an object
        # changes owner, and the one it replaces is deleted.
        "an element moved onto another": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n"
             "  globalPersonSlice[0] = std::move(globalPersonSlice[2]);\n"
             "  auto taken = std::move(globalPersonSlice[1]);\n"
             "  writeLine(taken->Name + \"\\n\");\n"
             "  Person2* raw = globalPerson.release();\n"
             "  writeLine(raw->Name + \"\\n\");\n"
             "  globalPersonSlice[1].reset(raw);\n"
             "  globalPersonSlice[0].reset(new Person2{\"Eve with a rather "
             "long name\", 41});\n")],
        # A vector of plain pointers that look at owned objects: the owner
        # deletes, the element dangles, and the vector's end frees only
        # its buffer.
        "plain pointers in a vector": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  std::vector<Person2*> seen;\n"
             "  seen.push_back(globalPerson.get());\n"
             "  seen.push_back(globalPersonSlice[0].get());\n"
             "  globalPerson.reset();\n"
             "  writeLine(std::to_string(seen.size()) + \"\\n\");\n"),
            ("escape/main.cpp", "#include <cstdint>",
             "#include <cstdint>\n#include <vector>")],
        # Owners moved from in a loop into an owner the debugger does not
        # see there: the object deleted is not the element's any more.
        "an owner moved from in a loop": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  {\n"
             "    std::vector<std::unique_ptr<Person2>> owners;\n"
             "    owners.push_back(std::make_unique<Person2>("
             "Person2{\"Dora\", 40}));\n"
             "    owners.push_back(std::make_unique<Person2>("
             "Person2{\"Eli\", 41}));\n"
             "    std::unique_ptr<Person2> keeper;\n"
             "    for (auto& o : owners) { keeper = std::move(o); }\n"
             "    owners[0] = std::make_unique<Person2>("
             "Person2{\"Finn\", 42});\n"
             "    writeLine(keeper->Name + owners[0]->Name + \"\\n\");\n"
             "  }\n"),
            ("escape/main.cpp", "#include <cstdint>",
             "#include <cstdint>\n#include <vector>")],
        # Elements held by value, pushed as copies of lvalues: the growth
        # copies the new element, and moves the old one.
        "copies of lvalues in a vector": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  std::vector<Person2> copies;\n"
             "  Person2 longer{\"Alexandra Longname-One\", 31};\n"
             "  copies.push_back(*globalPersonSlice[1]);\n"
             "  copies.push_back(longer);\n"
             "  writeLine(copies[0].Name + \"\\n\");\n"),
            ("escape/main.cpp", "#include <cstdint>",
             "#include <cstdint>\n#include <vector>")],
        # The same local vector given an lvalue, then a temporary with a
        # long name: the stop after the first growth is inside the name's
        # allocation, where the vector is out of sight.
        "a local vector, an lvalue and a temporary": [
            # An assignment from another type keeps the implicit move.
            ("escape/reference_transfer.hpp", "  std::int64_t Age;\n",
             "  std::int64_t Age;\n  Person2& operator=(const char* name) {\n"
             "    Name = name;\n    return *this;\n  }\n"),
            # And a global record whose members own blocks.
            ("escape/reference_transfer.cpp",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;\n",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;\n"
             "struct Team {\n  std::string Title;\n"
             "  std::vector<Person2> Members;\n};\nTeam team;\n"
             "Person2 spare{\"Dan\", 1};\n"),
            ("escape/reference_transfer.cpp", "void addToGlobalSlice() {\n",
             "void addToGlobalSlice() {\n"
             "  team.Title = \"A team title that is long\";\n"
             "  team.Members.push_back(*globalPerson);\n"),
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  std::vector<Person2> copies;\n"
             "  copies.push_back(*globalPersonSlice[1]);\n"
             "  copies.push_back(Person2{\"A temporary with a long name\", "
             "5});\n"),
            ("escape/main.cpp", "#include <cstdint>",
             "#include <cstdint>\n#include <vector>")],
        # A record returned by value, given a literal too long for the
        # string object as a const std::string& argument: no operator+ on
        # the caller's line.
        "a literal for a string reference": [
            ("escape/reference_transfer.hpp",
             "std::string textForm(const Person2& p);",
             "std::string textForm(const Person2& p);\n"
             "OUT_OF_LINE Person2 renamed(const Person2& p, "
             "const std::string& suffix);"),
            ("escape/reference_transfer.cpp", "std::string textForm(",
             "Person2 renamed(const Person2& p, const std::string& suffix) "
             "{\n  return Person2{p.Name + suffix, p.Age};\n}\n\n"
             "std::string textForm("),
            ("escape/main.cpp", "  Person2* storedP = storePerson(&p);\n",
             "  Person2* storedP = storePerson(&p);\n"
             "  Person2 other = renamed(p, \" with a much longer name\");\n"
             "  writeLine(textForm(other) + \"\\n\");\n")],
        # Bob renamed by the statement after make_unique's, with no
        # allocation between: the next stop sees Robert.
        "a member written after make_unique": [
            ("escape/reference_transfer.cpp",
             "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", "
             "30});\n",
             "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", "
             "30});\n  globalPerson->Name = \"Robert\";\n")],
        "a declared destructor": [
            ("escape/reference_transfer.hpp", "  std::int64_t Age;\n",
             "  std::int64_t Age;\n  ~Person2();\n"),
            ("escape/reference_transfer.cpp", "Person2* storePerson",
             "Person2::~Person2() { Age = -1; }\n\nPerson2* storePerson"),
            ("escape/reference_transfer.cpp", "\"Person\" + std::to_string(i)",
             "\"A person with a long name \" + std::to_string(i)")],
        # The same destructor, with the elements held by value and pushed
        # as temporaries: without a move constructor, copies run.
        "a declared destructor, held by value": [
            ("escape/reference_transfer.hpp", "  std::int64_t Age;\n",
             "  std::int64_t Age;\n  ~Person2();\n"),
            ("escape/reference_transfer.hpp",
             "extern std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "extern std::vector<Person2> globalPersonSlice;"),
            ("escape/reference_transfer.cpp",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "std::vector<Person2> globalPersonSlice;\n\n"
             "Person2::~Person2() { Age = -1; }"),
            ("escape/reference_transfer.cpp",
             "globalPersonSlice.push_back(std::make_unique<Person2>(\n"
             "        Person2{\"Person\" + std::to_string(i), i + 20}));",
             "globalPersonSlice.push_back(\n"
             "        Person2{\"Person\" + std::to_string(i), i + 20});"),
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n"
             "  writeLine(textForm(globalPersonSlice[0]) + \"\\n\");\n"
             "  writeLine(*nameOf(&globalPersonSlice[1]) + \"\\n\");\n"
             "  forget(new Person2{\"Forgotten, with a long name\", 2});\n"),
            # A pointer to a member, and a new object handed straight on.
            ("escape/reference_transfer.hpp",
             "OUT_OF_LINE void addToGlobal();",
             "OUT_OF_LINE void addToGlobal();\n"
             "OUT_OF_LINE const std::string* nameOf(const Person2* p);\n"
             "OUT_OF_LINE void forget(Person2* p);"),
            ("escape/reference_transfer.cpp", "void addToGlobal() {",
             "const std::string* nameOf(const Person2* p) { return &p->Name; }"
             "\n\nvoid forget(Person2* p) { delete p; }\n\n"
             "void addToGlobal() {")],
        # A global pointer kept to an element held by value: the next
        # reallocation frees the element's block, and the pointer dangles.
        "a pointer left dangling": [
            ("escape/reference_transfer.hpp",
             "extern std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "extern std::vector<Person2> globalPersonSlice;\n"
             "extern Person2* first;"),
            ("escape/reference_transfer.cpp",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "std::vector<Person2> globalPersonSlice;\n"
             "Person2* first = nullptr;"),
            ("escape/reference_transfer.cpp",
             "  for (std::int64_t i = 0; i < 3; ++i) {\n"
             "    globalPersonSlice.push_back(std::make_unique<Person2>(\n"
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }",
             "  globalPersonSlice.push_back(Person2{\"Ann\", 20});\n"
             "  first = &globalPersonSlice[0];\n"
             "  globalPersonSlice.push_back(Person2{\"Ben\", 21});\n"
             "  globalPersonSlice.push_back(Person2{\"Cid\", 22});"),
            ("escape/main.cpp", "  const auto count",
             "  writeLine(std::to_string(first->Age) + \"\\n\");\n"
             "  const auto count")],
        "a reference returned": [
            ("escape/reference_transfer.hpp",
             "OUT_OF_LINE Person2* storePerson(Person2* p);",
             "OUT_OF_LINE Person2& storePerson(Person2& p);"),
            ("escape/reference_transfer.cpp",
             "Person2* storePerson(Person2* p) { return p; }",
             "Person2& storePerson(Person2& p) { return p; }"),
            ("escape/main.cpp",
             "  Person2* storedP = storePerson(&p);\n"
             "  writeLine(\"引用传递：\" + textForm(*storedP)",
             "  Person2& storedRef = storePerson(p);\n"
             "  writeLine(\"引用传递：\" + textForm(storedRef)")],
        # Kinds of storage in one program: a built-in array at namespace
        # scope, an array owned by a unique_ptr<T[]>, a static local, and an
        # owner moved into a local of main's.
        "arrays, a static local and a moved owner": [
            ("escape/reference_transfer.hpp",
             "extern std::unique_ptr<Person2> globalPerson;",
             "extern std::unique_ptr<Person2> globalPerson;\n"
             "extern Person2 globalArray[3];"),
            ("escape/reference_transfer.cpp",
             "std::unique_ptr<Person2> globalPerson;",
             "std::unique_ptr<Person2> globalPerson;\n"
             "Person2 globalArray[3];"),
            ("escape/reference_transfer.cpp",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "    globalArray[i] = Person2{\"Person with a long name \" + "
             "std::to_string(i), i};"),
            ("escape/reference_transfer.cpp", "void addToGlobal() {",
             "void addToGlobal() {\n"
             "  static Person2 cached{\"Cached person with a long name\", "
             "1};\n  cached.Age += 1;\n"
             "  auto several = std::make_unique<Person2[]>(3);\n"
             "  several[1].Age = cached.Age;\n"
             "  writeLine(std::to_string(several[1].Age) + \"\\n\");"),
            ("escape/reference_transfer.cpp",
             "#include \"reference_transfer.hpp\"",
             "#include \"reference_transfer.hpp\"\n"
             "#include \"write_line.hpp\""),
            ("escape/main.cpp",
             "  writeLine(\"全局变量存储：\" + textForm(*globalPerson)",
             "  std::unique_ptr<Person2> mine = std::move(globalPerson);\n"
             "  writeLine(\"全局变量存储：\" + textForm(*mine)")],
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
        # Pointers that outlive their objects where no block is freed: to a
        # local of a function that returned, and to an element popped from
        # a buffer that stays, whose place a new element then takes.
        "pointers that outlive their objects": [
            ("escape/reference_transfer.hpp",
             "extern std::unique_ptr<Person2> globalPerson;",
             "extern std::unique_ptr<Person2> globalPerson;\n"
             "extern Person2* kept;\nextern Person2* lastValue;\n"
             "extern std::vector<Person2> globalValues;\n"
             "OUT_OF_LINE void keep();"),
            ("escape/reference_transfer.cpp",
             "std::unique_ptr<Person2> globalPerson;",
             "std::unique_ptr<Person2> globalPerson;\n"
             "Person2* kept = nullptr;\nPerson2* lastValue = nullptr;\n"
             "std::vector<Person2> globalValues;\n\n"
             "void keep() {\n"
             "  Person2 local{\"Dan with a rather long name\", 40};\n"
             "  kept = &local;\n  writeLine(local.Name + \"\\n\");\n"
             "  globalValues.push_back(Person2{\"Eve with a rather long "
             "name\", 41});\n"
             "  globalValues.push_back(Person2{\"Fay with a rather long "
             "name\", 42});\n"
             "  lastValue = &globalValues.back();\n"
             "  globalValues.pop_back();\n"
             "  globalValues.push_back(Person2{\"Gus\", 43});\n}"),
            ("escape/reference_transfer.cpp",
             "#include \"reference_transfer.hpp\"",
             "#include \"reference_transfer.hpp\"\n"
             "#include \"write_line.hpp\""),
            ("escape/main.cpp", "  addToGlobal();",
             "  keep();\n  writeLine(std::to_string(reinterpret_cast<"
             "std::uintptr_t>(kept)) + \" \" + std::to_string("
             "reinterpret_cast<std::uintptr_t>(lastValue)) + \"\\n\");\n"
             "  addToGlobal();")],
        # A reference to the object an owner deletes when it is given
        # another: the address is handed out again, and the reference
        # still refers to the object that ended, never to the new one.
        "a reference whose object is deleted": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  Person2& bobRef = *globalPerson;\n"
             "  globalPerson = std::make_unique<Person2>(Person2{\"Zed\", "
             "9});\n  addToGlobalSlice();\n"
             "  writeLine(std::to_string(bobRef.Age) + \"\\n\");\n")],
        # A temporary bound to a reference lives as long as the reference.
        "a temporary bound to a reference": [
            ("escape/main.cpp", "  addToGlobal();",
             "  const std::string& kept = textForm(p);\n  addToGlobal();\n"
             "  writeLine(kept);")],
        # A vector's own operations after the loop, each told by its own
        # narrator: emplace_back from a raw pointer, pop_back, clear.
        "emplace_back, pop_back and clear": [
            ("escape/reference_transfer.cpp",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }\n",
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "  }\n  globalPersonSlice.emplace_back(new Person2{\"Emplaced\", "
             "2});\n  globalPersonSlice.emplace_back(new Person2{\"Last\", "
             "3});\n  globalPersonSlice.pop_back();\n"
             "  globalPersonSlice.clear();\n")],
        # insert at the front: the new element is [0], and the old ones
        # are found one place further on in the new buffer, both for owning
        # pointers and for records held by value.
        "insert at the front": [
            ("escape/reference_transfer.hpp",
             "extern std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "extern std::vector<std::unique_ptr<Person2>> globalPersonSlice;"
             "\nextern std::vector<Person2> globalValues;"),
            ("escape/reference_transfer.cpp",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;",
             "std::vector<std::unique_ptr<Person2>> globalPersonSlice;\n"
             "std::vector<Person2> globalValues;"),
            ("escape/reference_transfer.cpp",
             "    globalPersonSlice.push_back(std::make_unique<Person2>(\n"
             "        Person2{\"Person\" + std::to_string(i), i + 20}));",
             "    globalPersonSlice.insert(globalPersonSlice.begin(), "
             "std::make_unique<Person2>(\n"
             "        Person2{\"Person\" + std::to_string(i), i + 20}));\n"
             "    globalValues.insert(globalValues.begin(), "
             "Person2{\"Value\" + std::to_string(i), i});")],
        # A global raw pointer kept to Bob while globalPerson is given Ben:
        # the assignment deletes Bob, and bobSeen only ever looked.
        "a raw pointer that only looks": [
            ("escape/reference_transfer.hpp",
             "extern std::unique_ptr<Person2> globalPerson;",
             "extern std::unique_ptr<Person2> globalPerson;\n"
             "extern Person2* bobSeen;"),
            ("escape/reference_transfer.cpp",
             "std::unique_ptr<Person2> globalPerson;",
             "std::unique_ptr<Person2> globalPerson;\n"
             "Person2* bobSeen = nullptr;"),
            ("escape/reference_transfer.cpp",
             "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", "
             "30});",
             "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", "
             "30});\n"
             "  bobSeen = globalPerson.get();\n"
             "  globalPerson = std::make_unique<Person2>(Person2{\"Ben\", "
             "31});"),
            # Only whether it holds an address: reading through it would be
            # undefined behaviour.
            ("escape/main.cpp", "  addToGlobalSlice();",
             "  addToGlobalSlice();\n"
             "  writeLine(bobSeen != nullptr ? \"seen\\n\" : \"none\\n\");")],
        # Olga is made for otherPerson, swapped into globalPerson, and Bob,
        # swapped out, is released: nothing owns him from there on.
        "swap and release": [
            ("escape/reference_transfer.hpp",
             "extern std::unique_ptr<Person2> globalPerson;",
             "extern std::unique_ptr<Person2> globalPerson;\n"
             "extern std::unique_ptr<Person2> otherPerson;"),
            ("escape/reference_transfer.cpp",
             "std::unique_ptr<Person2> globalPerson;",
             "std::unique_ptr<Person2> globalPerson;\n"
             "std::unique_ptr<Person2> otherPerson;"),
            ("escape/reference_transfer.cpp",
             "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", "
             "30});",
             "  globalPerson = std::make_unique<Person2>(Person2{\"Bob\", "
             "30});\n"
             "  otherPerson = std::make_unique<Person2>(Person2{\"Olga\", "
             "40});\n"
             "  globalPerson.swap(otherPerson);\n"
             "  otherPerson.release();")],
        # A move assignment into a local, then a copy assignment into the
        # object an owner leads to.
        "two assignments in one step": [
            ("escape/main.cpp", "  addToGlobalSlice();",
             "  p = Person2{\"Dora with a rather long name\", 33};\n"
             "  *globalPerson = p;\n  addToGlobalSlice();")],
        # A copy returned by value and changed; its text passed on to
        # writeLine by operator+, which has room for "\n" and so moves the
        # result's block into a string the debugger cannot see.
        "a copy returned by value": [
            ("escape/reference_transfer.hpp",
             "OUT_OF_LINE void addToGlobal();",
             "OUT_OF_LINE void addToGlobal();\n"
             "OUT_OF_LINE Person2 copyOf(const Person2& p);"),
            ("escape/reference_transfer.cpp", "void addToGlobal() {",
             "Person2 copyOf(const Person2& p) { return p; }\n\n"
             "void addToGlobal() {"),
            ("escape/main.cpp", "  addToGlobal();",
             "  Person2 copy = copyOf(p);\n"
             "  copy.Name = copy.Name + \" Junior the third\";\n"
             "  writeLine(textForm(copy) + \"\\n\");\n"
             "  const std::string shown = textForm(copy);\n"
             "  writeLine(shown);\n  addToGlobal();")],
        # make_unique copying a variable into a local of main that the
        # optimizer keeps out of the debugger's sight, then a line whose
        # text fits in the string object.
        "make_unique from a variable": [
            ("escape/main.cpp", "  addToGlobal();",
             "  auto twin = std::make_unique<Person2>(p);\n"
             "  twin->Age = 1;\n  writeLine(twin->Name + \"\\n\");\n"
             "  {\n    Person2 inner{\"Eve\", 33};\n"
             "    inner.Name += \" of the very long surname\";\n"
             "    writeLine(textForm(inner) + \"\\n\");\n  }\n"
             "  addToGlobal();")],
        # A local owner read in the next statement: GCC keeps storedP in
        # the register a call's result comes in from one byte before that
        # call returns, inside the call instruction.
        "a local owner read in a statement": [
            ("escape/main.cpp",
             "  writeLine(\"引用传递：\" + textForm(*storedP) + \"\\n\");",
             "  auto u = std::make_unique<Person2>(Person2{\"Dave\", 40});\n"
             "  writeLine(\"引用传递：\" + textForm(*storedP) + textForm(*u)"
             " + \"\\n\");")],
        # A heap record's member written by a statement of main's own, with
        # no stop of its own: the next call shows the change.
        "a member written through an owner": [
            ("escape/main.cpp", "  addToGlobal();\n",
             "  addToGlobal();\n  globalPerson->Age = 31;\n")],
        # A local array whose first element's name is too long to fit
        # inside its string: the array itself has no destructor.
        "a local array at main's brace": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  Person2 pair[2] = {{\"A first long "
             "name for pair\", 1}, {\"Bo\", 2}};\n  writeLine(pair[0].Name "
             "+ pair[1].Name + \"\\n\");\n")],
        # A new-expression whose result nothing keeps: the record and its
        # long name leak.
        "a new-expression kept by nothing": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  new Person2{\"A leaked person whose "
             "name is long\", 4};\n")],
        # A class of ours whose destructor's body deletes what a member
        # points to.
        "a destructor that deletes": [
            ("escape/main.cpp", "int main() {",
             "struct Box {\n  std::int64_t* v;\n  ~Box() { delete v; }\n};"
             "\n\nint main() {"),
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  {\n    Box b{new std::int64_t{"
             "globalPerson->Age}};\n    writeLine(std::to_string(*b.v) + "
             "\"\\n\");\n  }\n")],
        # An owner emptied, then dereferenced for a reference parameter.
        "an empty owner dereferenced": [
            ("escape/main.cpp", "  addToGlobal();\n",
             "  addToGlobal();\n  globalPerson.reset();\n")],
        # shared_ptrs in main that the optimizer keeps out of the
        # debugger's sight: make_shared ran, what holds its result is unseen.
        "a shared_ptr out of sight": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  auto shared = std::make_shared<Person2>"
             "(Person2{\"Shared person with a long name\", 5});\n"
             "  auto again = shared;\n  writeLine(again->Name + \"\\n\");\n")],
        # A name copied into a new string by operator+, whose code GCC
        # inlines into main.
        "an operator+ on a name": [
            ("escape/main.cpp", "  addToGlobal();\n",
             "  writeLine(p.Name + \" and a tail that is rather long\\n\");\n"
             "  addToGlobal();\n")],
        # A vector of records in main, and writeLine given a temporary of
        # main's in the slot an earlier temporary left.
        "a vector of records in main": [
            ("escape/main.cpp", "  addToGlobalSlice();\n",
             "  addToGlobalSlice();\n  std::vector<Person2> values;\n"
             "  values.push_back(Person2{\"First value with a long name\", "
             "1});\n  values.push_back(p);\n"
             "  writeLine(values[1].Name + \"\\n\");\n"),
            ("escape/main.cpp", "#include <string>",
             "#include <string>\n#include <vector>")],
        # A factory returning a unique_ptr, and a sink taking one by value:
        # the parameter, which the debugger does not see, deletes Dora.
        "a unique_ptr passed by value": [
            ("escape/main.cpp", "int main() {",
             "OUT_OF_LINE std::unique_ptr<Person2> makePerson("
             "std::int64_t age);\n"
             "OUT_OF_LINE std::int64_t sink(std::unique_ptr<Person2> q);\n\n"
             "int main() {"),
            ("escape/main.cpp", "  addToGlobalSlice();",
             "  auto made = makePerson(41);\n"
             "  const std::int64_t next = sink(std::move(made));\n"
             "  writeLine(\"sink: \" + std::to_string(next) + \"\\n\");\n"
             "  addToGlobalSlice();"),
            ("escape/reference_transfer.cpp",
             "std::string textForm(const Person2& p) {",
             "OUT_OF_LINE std::unique_ptr<Person2> makePerson("
             "std::int64_t age) {\n"
             "  return std::make_unique<Person2>(Person2{\"Dora the "
             "long-named explorer\", age});\n}\n\n"
             "OUT_OF_LINE std::int64_t sink(std::unique_ptr<Person2> q) {\n"
             "  return q->Age + 1;\n}\n\n"
             "std::string textForm(const Person2& p) {")],
    }

    @classmethod
    def setUpClass(cls):
        import where_learner_edits_test as edits
        edits.TOOL = TOOL
        cls.edits = edits.LearnerEditsTest
        cls.edits.top = os.path.dirname(os.path.dirname(os.path.abspath(
            TOOL)))
        # Each edit runs in a copy of its own, so two run side by side,
        # one per core.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            runs = {name: pool.submit(cls.edits.report, changes)
                    for name, changes in cls.EDITS.items()}
        cls.seen = {name: run.result() for name, run in runs.items()}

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
        self.assertIn("The object deleted is Person0", erased[0]["caption"]["en"])
        self.assertIn("被删除的对象是 Person0", erased[0]["caption"]["zh"])
        self.assertIn("By the next stop the size of globalPersonSlice is 2.",
                      erased[0]["caption"]["en"])
        self.assertNotIn("the assignment deletes", " ".join(captions(seen)))

    def test_a_removal_tells_no_size_it_did_not_see(self):
        run, seen = self.seen["erase, then pop_back"]
        self.assertEqual(run.returncode, 0, run.stderr)
        erased = [c for c in captions(seen) if c.startswith("erase removes")]
        self.assertEqual(len(erased), 1, captions(seen))
        self.assertIn("The object deleted is Person0", erased[0])
        # The next stop is inside pop_back, after it shrank the vector to
        # one element: erase left two, which no stop shows.
        self.assertNotIn("the size of globalPersonSlice is 1", erased[0])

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

    def test_a_strings_block_is_told_by_the_function_that_made_it(self):
        run, seen = self.seen["a literal for a string reference"]
        self.assertEqual(run.returncode, 0, run.stderr)
        # The 25 bytes for " with a much longer name" come from the string
        # that std::string's constructor makes for the parameter suffix.
        literal = [s for s in seen["steps"]
                   if s["source"] == "escape/main.cpp:10"
                   and "25 bytes" in s["caption"]["en"]
                   and s["event"] != "delete"]
        self.assertEqual(len(literal), 1, captions(seen))
        for language in ("en", "zh"):
            self.assertNotIn("operator+", literal[0]["caption"][language])
        self.assertIn("A std::string is constructed whose characters do not "
                      "fit inside the string object", literal[0]["caption"][
                          "en"])
        self.assertIn("25 bytes", literal[0]["caption"]["en"])
        self.assertIn("构造一个 std::string", literal[0]["caption"]["zh"])
        # other's destructor frees other.Name's characters at main's brace:
        # told there, by the local whose destructor runs.
        freed = [s for s in seen["steps"] if s["event"] == "delete"
                 and "The destructor of Person2 runs" in s["caption"]["en"]]
        self.assertEqual(len(freed), 1, captions(seen))
        self.assertTrue(freed[0]["caption"]["en"].startswith(
            "main reaches its closing brace: its locals are destroyed, the "
            "last declared first. Here the destructor of other runs."),
            freed[0]["caption"]["en"])

    def test_a_value_read_after_the_statement_is_not_told_as_constructed(
            self):
        run, seen = self.seen["a member written after make_unique"]
        self.assertEqual(run.returncode, 0, run.stderr)
        made = [s for s in seen["steps"] if s["event"] == "new"
                and "make_unique allocates a Person2" in s["caption"]["en"]
                and "Robert" in s["caption"]["en"]]
        self.assertEqual(len(made), 1, captions(seen))
        told = made[0]["caption"]
        self.assertIn("move-constructs it from that temporary.", told["en"])
        # Named, not "it": the temporaries are told in between.
        self.assertIn("The next stop comes after this statement, and there "
                      "the new Person2 holds {Name:Robert Age:30}.",
                      told["en"])
        self.assertNotIn("temporary: {Name:Robert", told["en"])
        self.assertIn("下一次停下已在这条语句之后，那时新的 Person2 的值为 "
                      "{Name:Robert Age:30}。", told["zh"])
        # The loop's objects: the next stop is still in push_back's
        # statement, so what it shows is what was constructed.
        self.assertIn("By the next stop, still in this statement, the new "
                      "Person2 holds {Name:Person0 Age:20}.",
                      " ".join(captions(seen)))

    def test_a_copy_is_told_by_the_copy_constructor_that_ran(self):
        run, seen = self.seen["a declared destructor"]
        self.assertEqual(run.returncode, 0, run.stderr)
        copies = [c for c in captions(seen)
                  if c.startswith("The copy constructor of Person2 runs")]
        self.assertEqual(len(copies), 3, "one copy of each long name")
        self.assertFalse([c for c in captions(seen)
                          if c.startswith("The move constructor")])

    def test_a_class_without_a_move_constructor_is_copied_into_a_vector(
            self):
        run, seen = self.seen["a declared destructor, held by value"]
        self.assertEqual(run.returncode, 0, run.stderr)
        grown = [c for c in captions(seen)
                 if c.startswith("push_back needs room for ")]
        self.assertEqual(len(grown), 3, captions(seen))
        # Each new element is copied from its temporary, and the old ones
        # are copied because no move constructor exists, not because one
        # may throw.
        for index, caption in enumerate(grown):
            with self.subTest(growth=index + 1):
                self.assertIn(f"Element [{index}], a Person2, is "
                              "copy-constructed from push_back's argument",
                              caption)
                self.assertIn("Person2 declares a destructor or a copy "
                              "operation, so it has no move constructor",
                              caption)
                self.assertNotIn("move-constructed", caption)
                self.assertNotIn("noexcept", caption)
        self.assertIn("Element [0], Person0, is copy-constructed at",
                      grown[1])
        # A reference to the first element is to the element, not to the
        # buffer that starts at the same address.
        self.assertIn("main calls textForm(globalPersonSlice[0]).",
                      captions(seen))
        # A pointer to a member is not named as the record it starts, nor
        # an argument by the parameter's own path.
        said = " ".join(captions(seen))
        self.assertIn("main calls nameOf(&globalPersonSlice[1])", said)
        self.assertNotIn("returns a pointer to globalPersonSlice[1]", said)
        called = [c for c in captions(seen)
                  if c.startswith("main calls forget(")]
        self.assertEqual(len(called), 1, captions(seen))
        self.assertNotIn("forget:", called[0])

    def test_a_crash_is_the_last_step_of_a_story_that_is_written(self):
        run, seen = self.seen["a pointer kept across a reallocation"]
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        # Only the tool speaks: no shell's notice of the signal.
        self.assertNotRegex(run.stderr, r"(Aborted|Segmentation fault)")
        # abort() comes from the terminate handler; the learner's line is
        # where the exception was thrown.
        ended = re.match(r"^where-records-live: the program crashed with "
                         r"SIGABRT at escape/\S+:\d+, for an exception thrown "
                         r"at (escape/reference_transfer\.cpp:\d+) that "
                         r"nothing caught; the story ends there$",
                         run.stderr.splitlines()[-1])
        self.assertIsNotNone(ended, run.stderr)
        with open(os.path.join(self.edits.top, "escape",
                               "reference_transfer.cpp")) as f:
            text = f.read()
        for file, old, new in self.EDITS[
                "a pointer kept across a reallocation"]:
            if file == "escape/reference_transfer.cpp":
                text = text.replace(old, new, 1)
        line = next(n for n, code in enumerate(text.splitlines(), 1)
                    if "writeLine(first->Name" in code)
        self.assertEqual(ended.group(1), f"escape/reference_transfer.cpp:"
                                         f"{line}")
        self.assertIn(f"thrown at {ended.group(1)}",
                      seen["steps"][-1]["caption"]["en"])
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


    def test_an_insert_at_the_front_is_told_where_it_puts_each_element(self):
        run, seen = self.seen["insert at the front"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        growths = {}
        for step in seen["steps"]:
            if step.get("reallocation"):
                growths.setdefault(step["reallocation"]["vector"],
                                   []).append(step)
        for vector, prefix in (("globalPersonSlice", "Person"),
                               ("globalValues", "Value")):
            self.assertEqual(len(growths[vector]), 3, vector)
            for i, step in enumerate(growths[vector]):
                said = step["caption"]["en"]
                with self.subTest(vector, growth=i):
                    self.assertTrue(said.startswith("insert needs room"),
                                    said)
                    # The new element is [0]; the old ones, newest first,
                    # follow it.
                    self.assertRegex(said, rf"Element \[0\], a [^,]*, is "
                                           rf"(move-)?constructed from "
                                           rf"insert's argument[^.]*"
                                           rf"{prefix}{i}\b")
                    if i:
                        self.assertIn("constructs the new element [0]", said)
                    for index, name in re.findall(
                            r"Element \[(\d)\], ([^,]+), is move-"
                            r"constructed at", said):
                        self.assertEqual(name, f"{prefix}{i - int(index)}")
                    if vector == "globalValues" and i:
                        self.assertEqual(len(re.findall(
                            r"is move-constructed at", said)), i)
                    # What owning pointers lead to stays put.
                    moved = step["reallocation"]
                    if vector == "globalPersonSlice" and i:
                        self.assertEqual(sorted(moved["records_after"]),
                                         sorted(moved["records_before"]))

    def test_a_pointer_that_loses_its_target_is_told_dangling(self):
        run, seen = self.seen["a pointer left dangling"]
        self.assertEqual(run.returncode, 0, run.stderr)
        told = [(number, step) for number, step in
                enumerate(seen["steps"], 1)
                if any(s["en"].startswith("first now dangles")
                       for s in step["sentences"])]
        self.assertEqual(len(told), 1, "told once, where it starts")
        number, step = told[0]
        # At the reallocation that frees Ann's old buffer.
        self.assertEqual(step["event"], "growth")
        held = next(p for p in step["places"] if p["what"] == "first")
        self.assertTrue(held.get("dangling"))
        freed = step["reallocation"]["storage_before"]
        self.assertEqual(held["holds"], freed)
        layers = {s["layer"] for s in step["sentences"]
                  if "first" in s["en"] or f"{freed:#x}" in s["en"]}
        self.assertEqual(layers, {"language", "build"})
        self.assertIn("undefined behaviour", step["caption"]["en"])
        self.assertIn("未定义行为", step["caption"]["zh"])
        self.assertIn(["first", freed, freed],
                      step["changes"]["dangling"])
        # Before it, first points at a live element and nothing dangles.
        for earlier in seen["steps"][:number - 1]:
            self.assertEqual(earlier["changes"]["dangling"], [])

    def test_each_vector_operation_is_told_by_its_own_narrator(self):
        run, seen = self.seen["emplace_back, pop_back and clear"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        said = captions(seen)
        # Three pushes and an emplace_back fill the capacity of 4; the
        # second emplace_back outgrows it. Its call is named as our line
        # makes it, not by the library's inner function.
        grown = [c for c in said if "needs room for 5 elements" in c]
        self.assertEqual(len(grown), 1)
        self.assertTrue(grown[0].startswith("emplace_back needs room"),
                        grown[0])
        self.assertNotIn("_M_realloc_insert", " ".join(said))
        # A new-expression's result is a plain pointer: no temporary owns
        # the object before emplace_back's element takes it.
        # The first is seen owned by element [3]; the second, popped
        # before any stop saw its owner, is told as unseen.
        made = [c for c in said if c.startswith(
            ("A new-expression allocates a Person2",
             "operator new hands out a block of 40 bytes"))]
        self.assertEqual(len(made), 2, said)
        self.assertFalse([c for c in made if "temporary owns" in c], made)
        self.assertIn("By the next stop element [3] of globalPersonSlice "
                      "owns it.", made[0])
        self.assertIn("No stop shows a place of ours that holds it",
                      made[1])
        popped = [c for c in said if c.startswith("pop_back destroys")]
        self.assertEqual(len(popped), 1)
        # No stop read the object popped: it is not named, by a guess or
        # by the owner last seen.
        self.assertNotIn("The object deleted is", popped[0])
        cleared = [c for c in said if c.startswith("clear destroys")]
        self.assertEqual(len(cleared), 4, "one step per owner deleted")
        self.assertTrue(all("every element" in c for c in cleared))
        # After clear, one object is left for the statics to own.
        self.assertEqual(len([c for c in said if "Bob is still owned by a "
                              "namespace-scope variable." in c]), 1)
        self.assertFalse([c for c in said
                          if c.startswith("clear destroys elements at the "
                                          "end")])

    def test_a_pointer_whose_object_ends_without_a_free_is_told(self):
        run, seen = self.seen["pointers that outlive their objects"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        # kept: when keep returns, its local has ended.
        starts = [number for number, step in enumerate(seen["steps"], 1)
                  if "kept now dangles" in step["caption"]["en"]]
        self.assertEqual(len(starts), 1, "told once, where it starts")
        step = seen["steps"][starts[0] - 1]
        self.assertEqual(step["event"], "return")
        self.assertTrue(step["caption"]["en"].startswith("keep returns"))
        self.assertNotIn("keep", step["running"])
        held = next(p for p in step["places"] if p["what"] == "kept")
        self.assertTrue(held.get("dangling"))
        self.assertIn(["kept", held["holds"], None],
                      step["changes"]["dangling"])
        self.assertIn(f"It still holds {held['holds']:#x}, the address of "
                      "local, which has ended", step["caption"]["en"])
        self.assertIn("未定义行为", step["caption"]["zh"])
        # Before it, kept points at a live local and nothing dangles.
        for earlier in seen["steps"][:starts[0] - 1]:
            self.assertNotIn("kept", [d[0] for d in
                                      earlier["changes"]["dangling"]])
        # lastValue: pop_back ends Fay in the buffer, which stays; Gus then
        # takes her place, and at exit the buffer goes.
        said = [(number, s["en"]) for number, step in
                enumerate(seen["steps"], 1) for s in step["sentences"]
                if "lastValue" in s["en"]]
        kinds = [("dangles" if "lastValue now dangles" in text else
                  "replaced" if "C++ lets lastValue refer to it" in text
                  else None, number) for number, text in said]
        kinds = [k for k in kinds if k[0]]
        self.assertEqual([k for k, _ in kinds],
                         ["dangles", "replaced", "dangles"], said)
        popped = seen["steps"][kinds[0][1] - 1]
        self.assertIn("the address of globalValues[1], which has ended",
                      popped["caption"]["en"])
        # Its storage, the buffer, stays allocated: the pointer's value is
        # still valid; only reaching the ended object through it is not.
        self.assertIn("lastValue now dangles: the object it pointed to has "
                      "ended, though its storage is still allocated. The "
                      "pointer's value stays valid", popped["caption"]["en"])
        self.assertNotIn("invalid pointer value", popped["caption"]["en"])
        # Freed at exit, it is an invalid pointer value.
        self.assertNotIn("was freed", " ".join(
            s["en"] for s in popped["sentences"] if "lastValue" in s["en"]))
        reused = seen["steps"][kinds[1][1] - 1]
        gus = next(p for p in reused["places"]
                   if p["what"] == "globalValues[1]")
        self.assertEqual(gus["value"]["Name"], "Gus")
        self.assertNotIn(["lastValue", gus["address"], None],
                         reused["changes"]["dangling"])
        at_exit = seen["steps"][kinds[2][1] - 1]
        self.assertEqual(at_exit["event"], "delete")
        self.assertRegex(at_exit["caption"]["en"],
                         r"lastValue now dangles.*inside the block of 80 "
                         r"bytes at 0x[0-9a-f]+ that was freed")
        self.assertIn("lastValue now dangles: the object it pointed to has "
                      "ended, so its value is an invalid pointer value",
                      at_exit["caption"]["en"])

    def test_a_dangling_reference_stays_dangling_when_its_address_is_reused(
            self):
        run, seen = self.seen["a reference whose object is deleted"]
        self.assertEqual(run.returncode, 0, run.stderr)
        steps = seen["steps"]
        starts = [n for n, s in enumerate(steps, 1)
                  if "bobRef now dangles" in s["caption"]["en"]]
        self.assertEqual(len(starts), 1, "told once, where it starts")
        first = steps[starts[0] - 1]
        self.assertIn("the object it refers to has ended",
                      first["caption"]["en"])
        held = next(p for p in first["places"] if p["what"] == "bobRef")
        address = held["refers"]
        self.assertIn(address, [r["address"] for r in first["released"]])
        reused = [n for n, s in enumerate(steps, 1)
                  if f"{address:#x}, which bobRef still holds" in
                  s["caption"]["en"]]
        self.assertEqual(len(reused), 1, "the reuse is told once")
        self.assertGreater(reused[0], starts[0])
        for number, step in enumerate(steps[starts[0] - 1:], starts[0]):
            place = next((p for p in step["places"]
                          if p["what"] == "bobRef"), None)
            if place is None or place.get("refers") != address:
                continue
            with self.subTest(step=number):
                self.assertTrue(place.get("dangling"))
                self.assertFalse([a for a in step["arrows"]
                                  if a["from"] == "bobRef"])

    def test_a_temporary_bound_to_a_reference_ends_with_it(self):
        run, seen = self.seen["a temporary bound to a reference"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        steps = seen["steps"]
        [returned] = [n for n, s in enumerate(steps, 1)
                      if s["event"] == "return" and
                      s["caption"]["en"].startswith("textForm returns") and
                      s["source"] == "escape/main.cpp:12"]
        said = steps[returned - 1]["caption"]["en"]
        self.assertIn("kept is bound to the result", said)
        self.assertNotIn("ends at the end of the full-expression", said)
        address = next(p["address"] for p in steps[returned - 1]["places"]
                       if p["what"] == "textForm's result")
        bound = "textForm's result bound to kept"
        # Drawn from the binding to main's closing brace, and its block
        # freed there, not with a later statement's temporaries.
        shown = [n for n, s in enumerate(steps, 1)
                 if any(p["what"] == bound and p["address"] == address
                        for p in s["places"])]
        self.assertTrue(shown)
        self.assertEqual(shown, list(range(shown[0], shown[-1] + 1)))
        self.assertEqual(shown[0], returned + 1)
        [freed] = [n for n, s in enumerate(steps, 1)
                   if f"{bound}'s characters" in
                   [r["what"] for r in s["released"]]]
        # Drawn at its last moment, as its destructor frees the block.
        self.assertEqual(freed, shown[-1])
        self.assertIn("kept is bound to", steps[freed - 1]["caption"]["en"])
        self.assertNotIn("The statement ends", steps[freed - 1]["caption"]["en"])
        self.assertIn("main reaches its closing brace",
                      steps[freed]["caption"]["en"])

    def test_a_reference_is_bound_never_destroyed(self):
        run, seen = self.seen["a reference returned"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        returned = [c for c in said if c.startswith("storePerson returns")]
        self.assertEqual(len(returned), 1)
        self.assertTrue(returned[0].startswith(
            "storePerson returns a reference to p: no object is copied"),
            returned[0])
        self.assertIn("main calls storePerson(p).", " ".join(said))
        brace = next(c for c in said if "the last declared first (" in c)
        destroyed = re.search(r"the last declared first \(([^)]*)\)",
                              brace).group(1)
        self.assertNotIn("storedRef", destroyed)
        self.assertIn("storedRef is a reference, not an object", brace)

    def test_kinds_of_storage_end_in_the_order_cxx_gives(self):
        run, seen = self.seen["arrays, a static local and a moved owner"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        said = captions(seen)
        # The static local: constructed at its first pass, destroyed first.
        self.assertEqual(len([c for c in said if "cached, a static local "
                              "variable of addToGlobal (escape/reference_"
                              "transfer.cpp:" in c]), 1)
        exits = [(number, c) for number, c in enumerate(said, 1)
                 if c.startswith(("exit runs the destructor of",
                                  "exit destroys"))]
        order = list(dict.fromkeys(
            re.match(r"exit (?:runs the destructor of|destroys) (\w+)",
                     c).group(1) for _, c in exits))
        # globalPerson, moved from, owns nothing when it ends: its
        # destructor frees nothing and is no step.
        self.assertEqual(order, ["cached", "globalPersonSlice",
                                 "globalArray"])
        # The order main's return tells holds every variable whose
        # destructor runs, globalPerson too, though it owns nothing by then.
        self.assertIn("so in escape/reference_transfer.cpp: globalPersonSlice "
                      "(line 6), globalArray (line 5) and globalPerson "
                      "(line 4).", " ".join(said))
        # The array's elements, last first, and that order told as C++'s.
        elements = [re.search(r"globalArray\[(\d)\]", c).group(1)
                    for _, c in exits if "globalArray[" in c]
        self.assertEqual(elements, ["2", "1", "0"])
        self.assertIn("C++ destroys the elements of an array such as "
                      "globalArray in reverse order", " ".join(said))
        # An array is no class: it has no destructor, its elements do.
        self.assertIn("exit destroys globalArray (defined at escape/"
                      "reference_transfer.cpp:5), an array, which has no "
                      "destructor of its own: destroying its elements in "
                      "turn, the destructor of globalArray[2].Name frees",
                      " ".join(said))
        self.assertNotIn("exit runs the destructor of globalArray",
                         " ".join(said))
        # An array's elements are the variable's own parts, not objects it
        # owns.
        returns = next(c for c in said if "Flowing off the end of main" in c)
        self.assertIn("Person0, Person1 and “Person2” are still owned by "
                      "namespace-scope variables.", returns)
        self.assertNotIn("Person with a long name", returns)
        self.assertIn("exit 销毁数组 globalArray（定义于 escape/"
                      "reference_transfer.cpp:5），数组本身没有析构函数：",
                      " ".join(captions(seen, "zh")))
        # make_unique<Person2[]>: one block, freed whole by delete[] when
        # the owner ends with addToGlobal.
        made = [c for c in said if c.startswith("make_unique<Person2[]>")]
        # The owner's destructor may end addToGlobal with a jump to
        # operator delete[], leaving no frame to name it by.
        freed = [c for c in said if c.startswith((
            "A std::unique_ptr<Person2[]> ends", "A delete[] expression"))]
        self.assertEqual((len(made), len(freed)), (1, 1))
        # Bob, moved to mine, is deleted by mine's end, never by
        # globalPerson's.
        bob = [c for c in said if "deletes what it owned, Bob" in c
               or "deletes Bob" in c]
        self.assertEqual(len(bob), 1, bob)
        # At main's closing brace, where mine's destructor runs.
        self.assertIn("Here the destructor of mine runs. mine ends, and its "
                      "destructor deletes what it owned, Bob.", bob[0])

    def test_a_pointer_that_only_looks_never_owns_the_block(self):
        run, seen = self.seen["a raw pointer that only looks"]
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(seen["problems"], [])
        # Bob's block: the one globalPerson owns at the step that makes him.
        made = next(s for s in seen["steps"] if any(
            p["what"] == "*globalPerson" and (p.get("value") or {}).get(
                "Name") == "Bob" for p in s["places"]))
        bob = next(p["holds"] for p in made["places"]
                   if p["what"] == "globalPerson")
        looks = [p for s in seen["steps"] for p in s["places"]
                 if p["what"] == "bobSeen" and p.get("holds") == bob]
        self.assertTrue(looks, "bobSeen never drawn holding Bob's address")
        for number, step in enumerate(seen["steps"], 1):
            with self.subTest(step=number):
                self.assertNotIn("bobSeen owned", step["caption"]["en"])
                self.assertFalse([b for b in step["blocks"] + step["released"]
                                  if b["what"] == "*bobSeen"])
                self.assertFalse([a for a in step["arrows"]
                                  if a["from"] == "bobSeen"
                                  and a["kind"] != "looks"])
        # globalPerson's assignment deletes Bob, who was globalPerson's (the
        # allocator may put other blocks at his address later).
        freed = next(s for s in seen["steps"][seen["steps"].index(made):]
                     if [r["address"] for r in s["released"]] == [bob])
        self.assertEqual(freed["released"][0]["what"], "*globalPerson")
        self.assertIn("globalPerson now owns another object: the assignment "
                      "deletes the one it owned before, Bob.",
                      freed["caption"]["en"])
        # What only looks has no destructor to order at exit.
        brace = next(c for c in captions(seen)
                     if "the last declared first (" in c)
        self.assertNotIn("bobSeen (line", brace)

    def test_an_owner_that_lets_go_is_told_and_the_leak_owned_by_nothing(self):
        run, seen = self.seen["swap and release"]
        # Bob is never deleted: a leak, which the tool reports as a problem.
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        found = re.fullmatch(
            r"where-records-live: a block of 40 bytes at (0x[0-9a-f]+) "
            r"\(Bob, owned by nothing since step (\d+); globalPerson owned "
            r"it before\) is still allocated when the process ends",
            lines[0])
        self.assertIsNotNone(found, lines[0])
        bob, number = int(found.group(1), 16), int(found.group(2))
        # At that step nothing owns Bob and his block is still allocated;
        # at the one before, globalPerson owned him.
        step, before = seen["steps"][number - 1], seen["steps"][number - 2]
        holds = {p["what"]: p.get("holds") for p in step["places"]}
        self.assertNotIn(bob, [holds.get("globalPerson"),
                               holds.get("otherPerson")])
        self.assertEqual(holds.get("otherPerson"), 0)
        self.assertEqual(next(p["holds"] for p in before["places"]
                              if p["what"] == "globalPerson"), bob)
        self.assertEqual([b["owned"] for b in step["blocks"]
                          if b["address"] == bob], [False])
        self.assertIn("At the last step globalPerson owned Bob (40 bytes at "
                      f"{bob:#x}); now nothing owns it", step["caption"]["en"])
        self.assertIn("this report does not explain it",
                      step["caption"]["en"])
        self.assertIn("上一步时 globalPerson 拥有 Bob", step["caption"]["zh"])
        # The step that makes Olga for otherPerson does not credit a move
        # assignment to globalPerson with her.
        olga = [c for c in captions(seen)
                if "allocates a Person2 on the heap with new and" in c
                and "{Name:Olga" in c]
        self.assertEqual(len(olga), 1)
        self.assertNotIn("The move assignment gives globalPerson", olga[0])
        self.assertIn("does not explain how globalPerson came to own",
                      olga[0])
        # The exit names no owner for Bob: nothing has owned him since.
        end = seen["steps"][-1]
        self.assertEqual(end["event"], "exit")
        self.assertIn(f"Bob, owned by nothing since step {number} "
                      "(globalPerson owned it until then)",
                      end["caption"]["en"])
        self.assertNotIn("*globalPerson (Bob)", end["caption"]["en"])
        self.assertIn(f"自第 {number} 步起不归任何东西所有",
                      end["caption"]["zh"])

    def test_an_assignment_is_told_copy_or_move_and_on_which_object(self):
        run, seen = self.seen["two assignments in one step"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        copies = [s for s in seen["steps"] if s["caption"]["en"].startswith(
            "The copy assignment operator of Person2 runs on the object "
            "globalPerson points to")]
        self.assertEqual(len(copies), 1, said)
        step = copies[0]
        self.assertIn("Person2 的复制赋值运算符在 globalPerson 所指的对象上运行",
                      step["caption"]["zh"])
        # The block it tells is the one *globalPerson's Name now owns.
        told = int(re.search(r"operator new hands out \d+ bytes at "
                             r"(0x[0-9a-f]+)", step["caption"]["en"]).group(1),
                   16)
        characters = next(p for p in step["places"]
                          if p["what"] == "globalPerson->Name's characters")
        self.assertEqual(characters["address"], told)
        self.assertEqual(characters["value"], "Dora with a rather long name")
        self.assertFalse([c for c in said if c.startswith(
            "The assignment operator of Person2 runs")])
        # The move assignment into p allocates nothing, so no stop marks
        # it: its change is told as seen, with p's value at that moment.
        p = next(p for p in step["places"] if p["what"] == "p")
        self.assertIn("p", step["changes"]["changed"])
        self.assertEqual(p["value"], {"Name": "Dora with a rather long name",
                                      "Age": 33})
        self.assertIn("By this stop p has changed as well: it now holds "
                      "{Name:Dora with a rather long name Age:33}. No "
                      "allocation marks the operation that changed it",
                      step["caption"]["en"])

    def test_an_object_moved_between_owners_is_told_handed_not_changed(self):
        run, seen = self.seen["an element moved onto another"]
        self.assertEqual(run.returncode, 0, run.stderr)
        steps = seen["steps"]
        # The statement that moves is line 16 of main.cpp.
        number, step = next((n, s) for n, s in enumerate(steps, 1)
                            if s["source"] == "escape/main.cpp:16")
        before = {p["what"]: p for p in steps[number - 2]["places"]}
        now = {p["what"]: p for p in step["places"]}
        moved = before["*globalPersonSlice[2]"]
        self.assertEqual(moved["value"]["Name"], "Person2")
        self.assertEqual(now["*globalPersonSlice[0]"]["address"],
                         moved["address"])
        self.assertNotIn("*globalPersonSlice[2]", now)
        # Person0, which element [0] owned, is another object: its block
        # is freed, and [0] holds a new object, not a changed one.
        person0 = before["*globalPersonSlice[0]"]
        self.assertEqual(person0["value"]["Name"], "Person0")
        self.assertIn(person0["address"], step["changes"]["freed_blocks"])
        self.assertIn(["*globalPersonSlice[2]", "*globalPersonSlice[0]"],
                      step["changes"]["handed"])
        self.assertNotIn("*globalPersonSlice[0]", step["changes"]["changed"])
        # An owning element is an owner like any other: its assignment
        # deletes what it owned.
        self.assertIn("globalPersonSlice[0] now owns another object: the "
                      "assignment deletes the one it owned before, Person0.",
                      step["caption"]["en"])
        self.assertIn(
            "By this stop globalPersonSlice[0] owns “Person2”, which "
            f"globalPersonSlice[2] owned before. The object stays at "
            f"{moved['address']:#x}: only the owning pointer changed hands.",
            step["caption"]["en"])
        self.assertIn("globalPersonSlice[0] 拥有 “Person2”，而它此前归 "
                      "globalPersonSlice[2] 所有", step["caption"]["zh"])
        # taken, kept where the debugger cannot see it at first, shows
        # Person1 later: handed over from element [1], not made.
        person1 = before["*globalPersonSlice[1]"]
        taking = [n for n, s in enumerate(steps, 1)
                  if ["*globalPersonSlice[1]", "*taken"]
                  in s["changes"]["handed"]]
        self.assertEqual(len(taking), 1, captions(seen))
        self.assertIn(
            "By this stop taken owns Person1, which globalPersonSlice[1] "
            f"owned before. The object stays at {person1['address']:#x}",
            steps[taking[0] - 1]["caption"]["en"])
        # release gives Bob to a plain pointer, which owns nothing; reset
        # gives him to element [1], which deletes him at exit.
        said = captions(seen)
        bob = next(p for p in before.values() if p["what"] == "*globalPerson")
        released = [n for n, c in enumerate(said, 1) if
                    "By this stop raw holds the address of Bob, which "
                    "globalPerson owned before. globalPerson no longer owns "
                    "it, and a plain pointer owns nothing" in c]
        adopted = [n for n, c in enumerate(said, 1) if
                   "By this stop globalPersonSlice[1] owns Bob, which raw "
                   "only pointed at before" in c]
        self.assertEqual(len(released), 1, said)
        self.assertEqual(len(adopted), 1, said)
        self.assertLess(released[0], adopted[0])
        self.assertIn(f"The object stays at {bob['address']:#x}",
                      said[adopted[0] - 1])
        self.assertEqual(len([c for c in said if c.startswith(
            "exit runs the destructor of globalPersonSlice") and
            "element [1] deletes Bob" in c]), 1, said)
        # The object new made is told by its own value, not by what the
        # path it will be owned by led to before; its name is initialised
        # from the literal, not taken over by an assignment.
        made = [c for c in said if c.startswith("A new-expression allocates")]
        self.assertEqual(len(made), 1, said)
        self.assertIn("{Name:Eve with a rather long name Age:41}", made[0])
        self.assertFalse([c for c in said if "takes this very block over" in c
                          and "globalPersonSlice[0]->Name" in c], said)
        # reset, not an assignment, deletes what element [0] owned.
        reset = [c for c in said
                 if "deletes the one it owned before, “Person2”" in c]
        self.assertEqual(len(reset), 1, said)
        self.assertIn("reset gives globalPersonSlice[0] another object and "
                      "deletes the one it owned before, “Person2”. The new "
                      "object, Eve with a rather long name, is at", reset[0])
        self.assertNotIn("assignment", reset[0])
        # Told once each: the temporaries that push_back moved from are
        # told by push_back.
        self.assertEqual(
            [n for n, s in enumerate(steps, 1)
             if "changed hands" in s["caption"]["en"]],
            sorted([number, taking[0]]))

    def test_a_growth_tells_the_new_elements_copy_apart_from_the_old_ones(
            self):
        run, seen = self.seen["copies of lvalues in a vector"]
        self.assertEqual(run.returncode, 0, run.stderr)
        grown = [c for c in captions(seen)
                 if c.startswith("push_back needs room for 2 elements, more "
                                 "than the capacity of copies")]
        self.assertEqual(len(grown), 1, captions(seen))
        # Person2's implicit move constructor cannot throw: the old
        # element is moved, whatever push_back did with its argument; the
        # copy of the long name allocates for the new element alone.
        self.assertIn("Element [0], Person1, is move-constructed", grown[0])
        self.assertIn("Element [1], a Person2, is copy-constructed from "
                      "push_back's argument, a Person2 lvalue: Alexandra "
                      "Longname-One.", grown[0])
        self.assertNotIn("is not noexcept", " ".join(captions(seen)))

    def test_a_growth_no_stop_sees_after_tells_the_capacity_allocated(self):
        run, seen = self.seen["a local vector, an lvalue and a temporary"]
        self.assertEqual(run.returncode, 0, run.stderr)
        first = [s for s in seen["steps"] if s["caption"]["en"].startswith(
            "push_back needs room for 1 element and copies has no buffer "
            "yet")]
        self.assertEqual(len(first), 1, captions(seen))
        # Its allocator asked for room for one Person2 of 40 bytes.
        self.assertIn("a capacity of 1 (40 bytes)", first[0]["caption"]["en"])
        self.assertEqual(first[0]["reallocation"]["capacity_after"], 1)
        # Person2's assignment from a const char* leaves it its implicit
        # move constructor: the temporary is moved into the vector.
        self.assertIn("Element [1], a Person2, is move-constructed from "
                      "push_back's argument, a Person2 rvalue",
                      " ".join(captions(seen)))
        self.assertNotIn("has no move constructor", " ".join(captions(seen)))

    def test_exit_tells_how_a_destructor_reaches_the_block_it_frees(self):
        run, seen = self.seen["a local vector, an lvalue and a temporary"]
        self.assertEqual(run.returncode, 0, run.stderr)
        exits = [c for c in captions(seen)
                 if c.startswith("exit runs the destructor of team")]
        # Through its members, never an object team does not own.
        self.assertEqual(len(exits), 2, captions(seen))
        self.assertIn("destroying its members in turn, the destructor of "
                      "team.Members destroys its elements where they are, "
                      "inside the buffer, Bob, then frees the buffer", exits[0])
        self.assertIn("destroying its members in turn, the destructor of "
                      "team.Title frees the block", exits[1])
        self.assertNotIn("destroying the object it owns", " ".join(exits))
        # spare's short name owns no block, and it is destroyed all the same.
        self.assertIn("so in escape/reference_transfer.cpp: spare (line 10), "
                      "team (line 9), globalPersonSlice (line 4) and "
                      "globalPerson (line 3).", " ".join(captions(seen)))

    def test_a_buffer_freed_with_records_in_it_tells_them_destroyed(self):
        run, seen = self.seen["copies of lvalues in a vector"]
        self.assertEqual(run.returncode, 0, run.stderr)
        # The local vector ends at main's brace: the step that frees its
        # buffer ends both records in it, not only the one at its start.
        freed = [(step["changes"], step["caption"]["en"])
                 for step in seen["steps"]
                 if "copies buffer" in step["changes"]["freed"]]
        self.assertEqual(len(freed), 1, captions(seen))
        changes, caption = freed[0]
        self.assertEqual(sorted(changes["freed"]),
                         ["copies buffer", "copies[0]", "copies[1]"])
        self.assertIn("The 2 elements that copies held by value are "
                      "destroyed where they are", caption)

    def test_a_local_freed_at_mains_brace_is_told_as_the_brace(self):
        """The blocks main's locals free at its closing brace come before
        main returns: the first of them says the brace is reached and whose
        destructor runs, and main's return says the locals are gone by
        then, never that one still exists unseen."""
        # longer, declared after copies, is destroyed first.
        for edit, local in (("copies of lvalues in a vector", "longer"),
                            ("plain pointers in a vector", "seen")):
            with self.subTest(edit=edit):
                run, seen = self.seen[edit]
                self.assertEqual(run.returncode, 0, run.stderr)
                steps = seen["steps"]
                returned = next(n for n, s in enumerate(steps, 1)
                                if s["event"] == "return"
                                and s["caption"]["en"].startswith((
                                    "main reaches its closing brace",
                                    "main's closing brace")))
                at_brace = [n for n, s in enumerate(steps[:returned - 1], 1)
                            if s["caption"]["en"].startswith((
                                "main reaches its closing brace",
                                "At main's closing brace"))]
                self.assertTrue(at_brace, captions(seen))
                first = steps[at_brace[0] - 1]
                self.assertEqual(first["event"], "delete")
                self.assertTrue(first["caption"]["en"].startswith(
                    "main reaches its closing brace: its locals are "
                    f"destroyed, the last declared first. Here the "
                    f"destructor of {local} runs."), first["caption"]["en"])
                self.assertIn(f"此处运行的是 {local} 的析构函数",
                              first["caption"]["zh"])
                # The brace's steps run on to main's return.
                self.assertEqual(at_brace, list(range(at_brace[0],
                                                      returned)))
                self.assertTrue(steps[returned - 1]["caption"]["en"]
                                .startswith("main's closing brace has "
                                            "destroyed its locals"))
                for step in steps[at_brace[0] - 1:]:
                    self.assertNotIn(f"no location for {local}: it still "
                                     "exists", step["caption"]["en"])

    def test_a_pointer_element_dangles_when_the_owner_deletes(self):
        run, seen = self.seen["plain pointers in a vector"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        steps = seen["steps"]
        # reset() deletes Bob, globalPerson's, not anything of seen[0]'s.
        emptied = [n for n, c in enumerate(said, 1) if c.startswith(
            "reset empties globalPerson, which now holds nullptr, and "
            "deletes what it owned, Bob.")]
        self.assertEqual(len(emptied), 1, said)
        step = steps[emptied[0] - 1]
        self.assertEqual([r["what"] for r in step["released"]],
                         ["*globalPerson"])
        bob = step["released"][0]["address"]
        self.assertNotIn("seen[0] owned", " ".join(said))
        # The element that looked at him dangles from then on.
        dangles = [n for n, s in enumerate(steps, 1)
                   if ["seen[0]", bob, bob] in s["changes"]["dangling"]]
        self.assertTrue(dangles, said)
        self.assertIn("seen[0] now dangles", said[dangles[0] - 1])
        self.assertGreaterEqual(dangles[0], emptied[0])
        # The vector's own end frees its buffer, told as that.
        self.assertEqual(len([c for c in said if
                              "that stored the buffer of seen is freed" in c]),
                         1, said)
        self.assertNotIn("no narrator", " ".join(said))

    def test_a_delete_is_never_credited_to_an_owner_that_let_go(self):
        run, seen = self.seen["an owner moved from in a loop"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        self.assertNotIn("nullptr empties", " ".join(said))
        dora = [c for c in said if "Dora is deleted" in c]
        self.assertEqual(len(dora), 1, said)
        self.assertIn("not as owners[0]'s: owners[0] owned it at the last "
                      "stop that showed it, and no longer holds it", dora[0])
        self.assertEqual(len([c for c in said if c.startswith(
            "keeper ends, and its destructor deletes what it owned, Eli.")]),
            1, said)

    def test_a_block_held_out_of_sight_is_neither_leaked_nor_dangling(self):
        run, seen = self.seen["a copy returned by value"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        # The block textForm's result let go of is freed at the end of its
        # statement: whatever held it meanwhile, it never leaked, and the
        # characters writeLine's line views never ended.
        let_go = [(n, c) for n, c in enumerate(said, 1)
                  if "no allocation marks the operation that let go"
                  in c.lower()]
        self.assertEqual(len(let_go), 1, said)
        number, caption = let_go[0]
        self.assertIn("At the last step the temporary result of textForm "
                      "owned its characters (61 bytes at", caption)
        self.assertIn("textForm 的临时返回值拥有它的字符",
                      seen["steps"][number - 1]["caption"]["zh"])
        self.assertNotIn("nothing will ever delete it", caption)
        address = int(re.search(r"bytes at (0x[0-9a-f]+)", caption).group(1),
                      16)
        self.assertTrue([n for n, step in enumerate(seen["steps"], 1)
                         if n > number and address in
                         [b["address"] for b in step["released"]]])
        self.assertIn("it stays allocated until the run frees it later",
                      caption)
        self.assertFalse([(n, s["changes"]["dangling"])
                          for n, s in enumerate(seen["steps"], 1)
                          if s["changes"]["dangling"]])
        self.assertFalse([c for c in said if "dangles" in c])

    def test_a_variable_a_call_returns_into_is_told_by_the_return(self):
        run, seen = self.seen["a copy returned by value"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        call = next(n for n, c in enumerate(said) if c.startswith(
            "main calls copyOf(p)."))
        step = seen["steps"][call + 1]
        # copy is the call's result object, so the return is what
        # initialises it, with the constructor that ran, in copy's place.
        self.assertEqual(step["event"], "return")
        copy = next(p for p in step["places"] if p["what"] == "copy")
        self.assertIn("copy", step["changes"]["made"])
        self.assertIn("C++ guarantees that copy is the result object itself",
                      step["caption"]["en"])
        self.assertIn("the copy constructor of Person2 copies the object p "
                      "refers to into the result", step["caption"]["en"])
        self.assertIn(f"main passes the address of copy, here "
                      f"{copy['address']:#x}", step["caption"]["en"])
        self.assertIn("Person2 的复制构造函数", step["caption"]["zh"])
        # Nothing tells copy as made from the literal of p's initialiser.
        self.assertFalse([c for c in said if "copy, a local variable" in c
                          and "literal" in c])
        self.assertEqual(len([c for c in said
                              if "copy, a local variable" in c]), 1)
        # The longer name's block passes from the temporary to copy.Name.
        taken = [c for c in said if "copy.Name already held a value, and "
                 "it takes this very block over from the temporary" in c]
        self.assertEqual(len(taken), 1, said)
        # shown is initialised by textForm's result, not assigned: it held
        # no value to take a block over from.
        self.assertFalse([c for c in said if "shown already held a value"
                          in c], said)

    def test_a_local_kept_in_a_register_from_inside_a_call_is_followed(
            self):
        run, seen = self.seen["a local owner read in a statement"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        made = [c for c in said if "make_unique allocates a Person2" in c
                and "initialises u, declared on this line" in c]
        self.assertEqual(len(made), 1, said)
        self.assertTrue([c for c in said if "that make_unique made for u is "
                         "freed" in c], said)
        # storedP stays in r12 across make_unique's call: said once there.
        uses = [c for c in said if c.startswith("Here main uses storedP")]
        self.assertEqual(len(uses), len(set(uses)), uses)
        # u is out of sight, so its object is said as the object there,
        # never as an address passed.
        call = next(s for s in seen["steps"] if s["event"] == "call" and
                    s["caption"]["en"].startswith("main calls textForm(the "))
        self.assertRegex(call["caption"]["en"],
                         r"^main calls textForm\(the Person2 at 0x[0-9a-f]+\)")
        self.assertRegex(call["caption"]["zh"],
                         r"^main 调用 textForm\(位于 0x[0-9a-f]+ 的 Person2\)")

    def test_a_change_no_operation_tells_is_said_as_seen_at_a_call(self):
        run, seen = self.seen["a member written through an owner"]
        self.assertEqual(run.returncode, 0, run.stderr)
        call = next(s for s in seen["steps"] if s["caption"]["en"].startswith(
            "main calls textForm(*globalPerson)."))
        self.assertIn("*globalPerson", call["changes"]["changed"])
        self.assertIn("By this stop the object globalPerson points to has "
                      "changed as well: it now holds {Name:Bob Age:31}.",
                      call["caption"]["en"])
        self.assertIn("{Name:Bob Age:31}", call["caption"]["zh"])
        # Said once: the steps after it show the value, and tell no change.
        self.assertEqual(len([c for c in captions(seen) if "globalPerson "
                              "points to has changed as well" in c]), 1,
                         captions(seen))

    def test_an_array_at_mains_brace_is_destroyed_by_no_destructor(self):
        run, seen = self.seen["a local array at main's brace"]
        self.assertEqual(run.returncode, 0, run.stderr)
        brace = [s["caption"] for s in seen["steps"]
                 if s["caption"]["en"].startswith("main reaches its closing "
                                                  "brace: its locals are")]
        self.assertEqual(len(brace), 1, captions(seen))
        self.assertIn("Here pair is destroyed, an array, which has no "
                      "destructor of its own", brace[0]["en"])
        self.assertIn("数组 pair", brace[0]["zh"])
        self.assertFalse([c for c in captions(seen)
                          if "destructor of pair runs" in c])

    def test_two_calls_in_one_statement_leave_two_results(self):
        run, seen = self.seen["a local owner read in a statement"]
        self.assertEqual(run.returncode, 0, run.stderr)
        # Both results of textForm live until the statement's end, each
        # with its own value, and both end there.
        both = [s for s in seen["steps"] if {
            "textForm's result", "textForm's result 2"} <= {
            p["what"] for p in s["places"]}]
        self.assertTrue(both, captions(seen))
        values = {p["what"]: p.get("value") for p in both[0]["places"]}
        self.assertEqual({values["textForm's result"],
                          values["textForm's result 2"]},
                         {"{Name:Charlie Age:28}", "{Name:Dave Age:40}"})
        ends = [s for s in seen["steps"] if {
            "textForm's result", "textForm's result 2"} <= set(
            s["changes"]["ended"])]
        self.assertEqual(len(ends), 1, captions(seen))
        self.assertTrue(ends[0]["caption"]["en"].startswith(
            "The statement ends, and with it the full-expression"))

    def test_a_leak_nothing_owns_is_not_said_to_be_a_temporarys(self):
        run, seen = self.seen["a new-expression kept by nothing"]
        # A leak is the run's problem: the files are written, the status
        # is 1.
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(len(seen["problems"]), 2, seen["problems"])
        # A temporary's characters end with its full-expression: those
        # still held at the end were no temporary's.
        self.assertFalse([p for p in seen["problems"] if "temporary" in p],
                         seen["problems"])
        self.assertTrue([p for p in seen["problems"] if "the characters of "
                         "a std::string that escape/main.cpp:" in p],
                        seen["problems"])
        end = seen["steps"][-1]["caption"]
        self.assertNotIn("temporary", end["en"])
        self.assertNotIn("临时", end["zh"])
        made = [c for c in captions(seen) if c.startswith(
            "operator new hands out a block of 40 bytes")]
        self.assertEqual(len(made), 1, captions(seen))
        self.assertIn("or nothing at all", made[0])

    def test_a_destructor_tells_whether_its_body_or_a_member_frees(self):
        # (the edit, how the destructor's free is told)
        cases = [("a destructor that deletes",
                  "The destructor of Box runs, and its own body frees this "
                  "block"),
                 ("a local array at main's brace",
                  "The destructor of Person2 runs: after its body, its "
                  "members are destroyed")]
        for edit, told in cases:
            with self.subTest(edit):
                run, seen = self.seen[edit]
                self.assertEqual(run.returncode, 0, run.stderr)
                frees = [c for c in captions(seen) if "The destructor of "
                         in c]
                self.assertEqual(len(frees), 1, captions(seen))
                self.assertIn(told, frees[0])

    def test_a_reference_to_no_object_is_said_so_up_to_the_crash(self):
        run, seen = self.seen["an empty owner dereferenced"]
        self.assertEqual(run.returncode, 3, run.stderr)
        call = [s for s in seen["steps"] if s["event"] == "call" and
                s["caption"]["en"].startswith("main calls textForm(")][-1]
        self.assertTrue(call["caption"]["en"].startswith(
            "main calls textForm(no object: a reference to address 0x0)."),
            call["caption"]["en"])
        self.assertIn("并无对象", call["caption"]["zh"])
        last = seen["steps"][-1]
        self.assertEqual(last["event"], "crash")
        # The function as C++ names it, without the mangling's ABI tag.
        self.assertIn("SIGSEGV", last["caption"]["en"])
        self.assertIn("in textForm.", last["caption"]["en"])
        self.assertNotIn("[abi:", last["caption"]["en"] + run.stderr)

    def test_a_maker_whose_result_is_out_of_sight_is_named(self):
        run, seen = self.seen["a shared_ptr out of sight"]
        self.assertEqual(run.returncode, 0, run.stderr)
        made = [c for c in captions(seen) if c.startswith("make_shared ")]
        self.assertEqual(len(made), 1, captions(seen))
        self.assertRegex(made[0], r"^make_shared allocates a block of \d+ "
                                  r"bytes at 0x[0-9a-f]+ for the new Person2\.")
        self.assertFalse([c for c in captions(seen) if c.startswith(
            "operator new hands out") and "make_shared" not in c
            and "56 bytes" in c], captions(seen))

    def test_an_operator_plus_on_a_name_is_told_at_its_line_as_a_growth(
            self):
        run, seen = self.seen["an operator+ on a name"]
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(os.path.join(self.edits.top, "escape", "main.cpp")) as f:
            text = f.read()
        for file, old, new in self.EDITS["an operator+ on a name"]:
            text = text.replace(old, new, 1)
        line = next(n for n, code in enumerate(text.splitlines(), 1)
                    if "p.Name +" in code)
        made = [s for s in seen["steps"] if s["event"] == "new"
                and s["source"] == f"escape/main.cpp:{line}"]
        # Made at the line of the statement, never at main's closing brace.
        self.assertEqual(len(made), 1, captions(seen))
        # The name is copied into a new string, which outgrows its
        # capacity: no temporary hands a block along.
        self.assertIn("operator+ makes a string longer than its capacity",
                      made[0]["caption"]["en"])
        self.assertFalse([c for c in captions(seen) if "escape/main.cpp:"
                          f"{line} hand" in c], captions(seen))

    def test_a_view_made_from_an_unseen_temporary_is_not_called_dangling(
            self):
        run, seen = self.seen["a vector of records in main"]
        self.assertEqual(run.returncode, 0, run.stderr)
        # writeLine's line looks at a temporary std::string the debugger
        # does not see, in the storage an ended temporary left: nothing
        # shows that what it looks at has ended.
        self.assertFalse([c for c in captions(seen) if "line now dangles"
                          in c], captions(seen))
        self.assertFalse([s for s in seen["steps"] if [
            d for d in s["changes"]["dangling"] if d[0] == "writeLine:line"]])

    def test_a_block_is_told_at_the_line_that_made_it(self):
        run, seen = self.seen["make_unique from a variable"]
        self.assertEqual(run.returncode, 0, run.stderr)
        made = [(n, s) for n, s in enumerate(seen["steps"], 1)
                if s["source"] == "escape/main.cpp:12" and s["event"] == "new"]
        self.assertEqual(len(made), 1, captions(seen))
        number, step = made[0]
        self.assertIn("make_unique allocates a Person2 on the heap, 40 bytes "
                      "at", step["caption"]["en"])
        self.assertIn("its result initialises twin", step["caption"]["en"])
        # Its picture is operator new's moment, not the next call's.
        self.assertNotIn("writeLine", step["running"])
        # No other line's step claims the block, and nothing dangles.
        address = re.search(r"40 bytes at (0x[0-9a-f]+)",
                            step["caption"]["en"]).group(1)
        for other, later in enumerate(seen["steps"], 1):
            if other > number and later["event"] in ("write", "new"):
                self.assertNotIn(address, later["caption"]["en"], other)
            if later["event"] == "write":
                self.assertNotIn("40 bytes", later["caption"]["en"], other)
        self.assertFalse([s["changes"]["dangling"] for s in seen["steps"]
                          if s["changes"]["dangling"]])
        self.assertTrue(address)

    def test_a_local_first_seen_after_later_lines_is_not_told_initialised(
            self):
        run, seen = self.seen["make_unique from a variable"]
        said = captions(seen)
        self.assertFalse([c for c in said if c.startswith(
            "inner, a local variable of type Person2, is initialised")])
        first = [(n, s) for n, s in enumerate(seen["steps"], 1)
                 if s["caption"]["en"].startswith(
                     "inner, a local variable of type Person2 declared at "
                     "escape/main.cpp:16, is first seen here, holding "
                     "{Name:Eve of the very long surname Age:33}")]
        self.assertEqual(len(first), 1, said)
        # Told where it is seen, after the append's step, not before it.
        number, step = first[0]
        append = next(n for n, s in enumerate(seen["steps"], 1)
                      if s["source"] == "escape/main.cpp:17")
        self.assertLess(append, number)
        self.assertIn("在 escape/main.cpp:16 声明的局部变量 inner",
                      step["caption"]["zh"])

    def test_a_growth_step_tells_a_variable_it_shows_changed(self):
        run, seen = self.seen["a copy returned by value"]
        before = None
        for number, step in enumerate(seen["steps"], 1):
            i = next((p.get("value") for p in step["places"]
                      if p["what"] == "addToGlobalSlice:i"), None)
            if step["event"] == "growth" and before is not None and \
                    i is not None and i != before:
                self.assertIn(f"By this stop i has changed as well: it now "
                              f"holds {i}.", step["caption"]["en"], number)
            before = i

    def test_an_owner_that_let_go_is_not_said_to_delete(self):
        run, seen = self.seen["a unique_ptr passed by value"]
        self.assertEqual(run.returncode, 0, run.stderr)
        said = captions(seen)
        # made was moved from into sink's parameter: it neither deletes
        # Dora nor was given her by an assignment.
        self.assertFalse([c for c in said if "made ends, and its destructor"
                          in c or "The move assignment gives made" in c])
        deleted = [(n, s) for n, s in enumerate(seen["steps"], 1)
                   if "deletes Dora the long-named explorer"
                   in s["caption"]["en"]]
        self.assertEqual(len(deleted), 1, said)
        number, step = deleted[0]
        self.assertIn("It is not made's, which no longer holds it",
                      step["caption"]["en"])
        made = next(p for p in seen["steps"][number - 2]["places"]
                    if p["what"] == "made")
        self.assertEqual(made.get("holds"), 0)
        self.assertEqual(run.stderr.strip(), "")

    def test_the_step_that_ends_a_statement_ends_its_temporaries(self):
        for name, (run, seen) in self.seen.items():
            if seen is None:
                continue
            for number, step in enumerate(seen["steps"], 1):
                if not step["caption"]["en"].startswith(
                        "The statement ends, and with it the "
                        "full-expression"):
                    continue
                with self.subTest(name, step=number):
                    self.assertFalse([
                        p["what"] for p in step["places"]
                        if p.get("temporary") and not p.get("bound_to")
                        and p.get("declared") == step["source"]])

    def test_no_leak_is_told_of_a_block_freed_later(self):
        for name, (run, seen) in self.seen.items():
            if seen is None:
                continue
            for number, step in enumerate(seen["steps"], 1):
                told = re.search(r"\(\d+ bytes at (0x[0-9a-f]+)\); now "
                                 r"nothing owns it, yet it is still "
                                 r"allocated, so nothing will ever delete it",
                                 step["caption"]["en"])
                if told is None:
                    continue
                address = int(told.group(1), 16)
                with self.subTest(name, step=number):
                    self.assertFalse([
                        n for n, later in enumerate(seen["steps"], 1)
                        if n > number and address in
                        [b["address"] for b in later["released"]]])

    def test_no_sentence_shows_a_value_it_did_not_read(self):
        for name, (run, seen) in self.seen.items():
            if seen is None:
                continue
            for number, step in enumerate(seen["steps"], 1):
                for language in ("en", "zh"):
                    with self.subTest(name, step=number, language=language):
                        text = step["caption"][language]
                        self.assertNotRegex(
                            text, r"\?|\bNone\b|\['|[\x00-\x09\x0b-\x1f]")

    def test_each_step_shows_one_moment(self):
        import where_timeline_check
        for name, (run, seen) in self.seen.items():
            if seen is not None:
                with self.subTest(name):
                    where_timeline_check.check_timeline(self, seen)

    def test_each_step_records_the_difference_of_its_two_states(self):
        import where_timeline_check
        for name, (run, seen) in self.seen.items():
            if seen is None:
                continue
            with self.subTest(name):
                before, seen_at = {}, {}
                for number, step in enumerate(seen["steps"], 1):
                    now = {p["what"]: p for p in step["places"]}
                    change = step["changes"]
                    if number > 1:
                        # An owner holding an object at another address
                        # holds another object.
                        replaced = {
                            w for w in set(now) & set(before)
                            if now[w].get("kind") == before[w].get("kind")
                            == "object" and None not in (
                                now[w].get("address"),
                                before[w].get("address"))
                            and now[w]["address"] != before[w]["address"]}
                        self.assertEqual(
                            sorted(change["made"]),
                            sorted(set(now) - set(before) | replaced),
                            number)
                        gone = set(before) - set(now) | replaced
                        told_gone = set(change["ended"]) | set(
                            change["freed"]) | {old for old, _ in
                                                change["handed"]}
                        # Or handed on from out of sight: seen before at
                        # the address its new owner shows.
                        for old, new in change["handed"]:
                            if old not in gone:
                                self.assertIn(now[new]["address"],
                                              seen_at.get(old, ()), number)
                                told_gone.discard(old)
                        self.assertLessEqual(told_gone, gone, number)
                        # Whatever else went, its function or its
                        # full-expression ended.
                        self.assertEqual(
                            where_timeline_check.vanished_untold(
                                seen["steps"][number - 2], step), [],
                            number)
                        plain = lambda p: {k: v for k, v in p.items()
                                           if k not in ("os", "path",
                                                        "dangling")}
                        self.assertEqual(
                            sorted(change["changed"]),
                            sorted(w for w in set(now) & set(before)
                                   if w not in replaced
                                   and plain(now[w]) != plain(before[w])),
                            number)
                        self.assertEqual(
                            sorted(change["freed_blocks"]),
                            sorted(b["address"] for b in step["released"]),
                            number)
                    before = now
                    for w, p in now.items():
                        seen_at.setdefault(w, set()).add(p.get("address"))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--fixed"]:
        sys.argv.pop(1)
        unittest.main(defaultTest="WhatRanTest")
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
