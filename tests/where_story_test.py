"""The story of a run, on fixed facts and without a debugger: the steps that
where/report.py tells from the moments a debugger saw, and a run whose end
does not prove ownership refused with exit status 1.

Usage: where_story_test.py REPORT_SCRIPT
"""

import os
import re
import sys
import unittest

import where_run_fixture
from where_run_fixture import (BOB, BUFFER, BUFFER2, LEAKED, MAIN, P,
                               PERSON0, PERSON1, PERSON_SIZE, RT, TEXT, Run,
                               run_report)


def places(step):
    return {place["what"]: place for place in step["places"]}


def named_blocks(step):
    return {block["address"]: block["what"] for block in step["blocks"]}


class StoryTest(unittest.TestCase):
    def test_a_sound_run_is_told_from_main_to_the_last_block(self):
        result, report = run_report(Run().facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(report["problems"], [])
        steps = report["steps"]
        self.assertEqual(
            [(s["event"], s["source"]) for s in steps],
            [("start", f"{MAIN}:7"), ("line", f"{MAIN}:8"),
             ("call", f"{MAIN}:9"), ("return", f"{MAIN}:9"),
             ("write", f"{MAIN}:10"), ("return", f"{MAIN}:10"),
             ("delete", f"{MAIN}:10"),
             ("call", f"{MAIN}:12"), ("new", f"{RT}:9"),
             ("return", f"{MAIN}:12"),
             ("call", f"{MAIN}:15"),
             ("new", f"{RT}:14"), ("growth", f"{RT}:14"),
             ("new", f"{RT}:14"), ("growth", f"{RT}:14"),
             ("return", f"{MAIN}:15"),
             ("return", f"{MAIN}:18"),
             ("delete", f"{RT}:4"), ("delete", f"{RT}:4"),
             ("delete", f"{RT}:4"), ("delete", f"{RT}:3"),
             ("exit", f"{MAIN}:18")])
        for step in steps:
            with self.subTest(caption=step["caption"]["en"]):
                self.assertEqual(set(step["caption"]), {"en", "zh"})
                self.assertTrue(step["caption"]["en"])
                self.assertTrue(step["caption"]["zh"])
                self.assertNotEqual(step["caption"]["en"],
                                    step["caption"]["zh"])
        start = places(steps[0])
        self.assertEqual(start["globalPerson"]["holds"], 0)
        self.assertEqual(start["globalPerson"]["region"], "static data")
        self.assertEqual(
            {k: start["globalPersonSlice"][k]
             for k in ("length", "capacity", "storage")},
            {"length": 0, "capacity": 0, "storage": 0})
        # An argument is said as the place it points at; a returned
        # address names its object.
        self.assertIn("main calls storePerson(&p).", steps[2]["caption"]["en"])
        self.assertIn("storePerson returns a pointer to p: the address is "
                      "copied, p is not.", steps[3]["caption"]["en"])
        self.assertIn(f"The pointer is {P:#x}", steps[3]["caption"]["en"])
        # The text of line 10 is a block of the story while it lives.
        # Nothing of ours owns it: a temporary.
        text = {"address": TEXT, "size": 61, "what": f"temporary of {MAIN}:10"}
        self.assertEqual(steps[4]["blocks"], [{**text, "owned": False}])
        self.assertEqual(steps[6]["released"], [text])
        self.assertEqual(steps[7]["blocks"], [])
        # Person0 is made before the push_back that stores it.
        made = places(steps[11])
        self.assertNotIn("*globalPersonSlice[0]", made)
        self.assertEqual(made["globalPersonSlice"]["length"], 0)
        self.assertIn("{Name:Person0 Age:20}", steps[11]["caption"]["en"])
        self.assertIn("no variable of ours owns it yet",
                      steps[11]["caption"]["en"])
        grown = places(steps[12])
        self.assertEqual(grown["globalPersonSlice"]["length"], 1)
        self.assertEqual(grown["globalPersonSlice buffer"]["entries"],
                         [PERSON0])
        self.assertEqual(grown["*globalPersonSlice[0]"]["region"], "heap")
        self.assertEqual(steps[12]["changed"],
                         ["globalPersonSlice", "globalPersonSlice buffer",
                          "*globalPersonSlice[0]"])
        # The second buffer takes over; the object stays where it was made.
        self.assertEqual(steps[14]["released"],
                         [{"address": BUFFER, "size": 8,
                           "what": "globalPersonSlice buffer"}])
        self.assertEqual(places(steps[14])["globalPersonSlice buffer"][
            "entries"], [PERSON0, PERSON1])
        self.assertIn("Person0 stays where it was created",
                      steps[14]["caption"]["en"])
        # Every block is named by the path that owns it.
        self.assertEqual(named_blocks(steps[15]), {
            BOB: "*globalPerson", PERSON0: "*globalPersonSlice[0]",
            PERSON1: "*globalPersonSlice[1]",
            BUFFER2: "globalPersonSlice buffer"})
        # p ends when main returns; the variables end with their
        # destructors, each block given back by its owner.
        self.assertIn("p", places(steps[15]))
        self.assertNotIn("p", places(steps[16]))
        self.assertIn("p", steps[16]["changed"])
        self.assertEqual(
            [(r["address"], r["what"]) for s in steps[17:21]
             for r in s["released"]],
            [(PERSON0, "*globalPersonSlice[0]"),
             (PERSON1, "*globalPersonSlice[1]"),
             (BUFFER2, "globalPersonSlice buffer"), (BOB, "*globalPerson")])
        self.assertIn("globalPersonSlice", places(steps[18]))
        self.assertNotIn("globalPersonSlice", places(steps[19]))
        self.assertIn("globalPerson", places(steps[19]))
        self.assertNotIn("globalPerson", places(steps[20]))
        self.assertIn("it deletes Bob", steps[20]["caption"]["en"])
        self.assertEqual((steps[-1]["blocks"], steps[-1]["places"]), ([], []))
        self.assertIn("has been freed", steps[-1]["caption"]["en"])
        self.assertIn("都已释放", steps[-1]["caption"]["zh"])

    def test_each_sentence_says_whether_cxx_libstdcxx_or_this_build_tells_it(
            self):
        result, report = run_report(Run().facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        said = [s for step in report["steps"] for s in step["sentences"]]
        for step in report["steps"]:
            # The caption is its sentences, in the same order.
            for language in ("en", "zh"):
                at = 0
                for sentence in step["sentences"]:
                    at = step["caption"][language].find(sentence[language],
                                                        at)
                    self.assertGreaterEqual(at, 0, sentence[language])
        cases = [
            # What the standard leaves to the library is never told as C++.
            ("libstdc++ doubles the capacity", "library"),
            ("destroys a vector's elements first to last", "library"),
            ("libstdc++ does it in this order", "library"),
            # What this build and this run did.
            ("in register rax", "build"),
            ("records no location for storedP", "build"),
            ("goes back to the allocator", "build"),
            # What the language says.
            ("main calls storePerson(&p).", "language"),
            ("the address is copied, p is not", "language"),
            ("returning from main calls exit(0)", "language"),
            ("in the reverse order in which their initialisation completed",
             "language"),
            ("is move-constructed from push_back's argument", "language"),
        ]
        for text, layer in cases:
            with self.subTest(text=text):
                found = [s for s in said if text in s["en"]]
                self.assertTrue(found)
                self.assertEqual({s["layer"] for s in found}, {layer})
        for sentence in said:
            with self.subTest(sentence=sentence["en"]):
                if "libstdc++" in sentence["en"]:
                    self.assertEqual(sentence["layer"], "library")
                    self.assertIn("libstdc++", sentence["zh"])
                if sentence["layer"] == "language":
                    # Addresses, registers and sizes are this run's.
                    self.assertNotRegex(
                        sentence["en"],
                            r"0x[0-9a-f]{3,}|register|bytes|frame")

    def test_stored_p_is_shown_where_the_debugger_reads_it_and_nowhere_else(
            self):
        def told(steps):
            return [(s["event"], s["source"],
                     places(s)["storedP"]["location"],
                     places(s)["storedP"].get("register"),
                     places(s)["storedP"].get("holds"))
                    for s in steps if "storedP" in places(s)]

        result, report = run_report(Run(stored_p_in_use=True).facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        steps = report["steps"]
        shown = told(steps)
        self.assertEqual(shown[:3], [
            ("return", f"{MAIN}:9", "optimized out", None, None),
            ("line", f"{MAIN}:10", "register", "rax", P),
            ("write", f"{MAIN}:10", "optimized out", None, None)])
        self.assertEqual({where for _, _, where, _, _ in shown[3:]},
                         {"optimized out"})
        stored, in_use = steps[3], steps[4]
        self.assertIn("no location for storedP", stored["caption"]["en"])
        self.assertIn("没有记录 storedP 的位置", stored["caption"]["zh"])
        self.assertIn("register rax", in_use["caption"]["en"])
        self.assertIn("It points at p.", in_use["caption"]["en"])
        self.assertIn("寄存器 rax", in_use["caption"]["zh"])
        self.assertIn("storedP", in_use["changed"])
        self.assertIn("storedP", steps[5]["changed"])

        # Where the debugger never finds it, it is never shown in one.
        result, report = run_report(Run().facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual({where for _, _, where, _, _ in
                          told(report["steps"])}, {"optimized out"})
        self.assertNotIn(("line", f"{MAIN}:10"),
                         [(s["event"], s["source"])
                          for s in report["steps"]])

    def test_a_vector_of_values_moves_its_records_as_it_grows(self):
        result, report = run_report(Run(by_value=True).facts())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(report["problems"], [])
        steps = report["steps"]
        growths = [s for s in steps if s["event"] == "growth"]
        self.assertEqual(len(growths), 2)
        first, second = growths
        # push_back(Person2&&): the new element is moved from the rvalue.
        self.assertIn("Element [0], a Person2, is move-constructed from "
                      "push_back's argument, a Person2 rvalue: Person0.",
                      first["caption"]["en"])
        self.assertEqual(places(first)["globalPersonSlice[0]"]["address"],
                         BUFFER)
        # The records live inside the buffer, and move with it.
        held = places(second)
        self.assertEqual(held["globalPersonSlice buffer"]["elements"],
                         [BUFFER2, BUFFER2 + PERSON_SIZE])
        self.assertEqual(
            [(held[f"globalPersonSlice[{i}]"]["address"],
              held[f"globalPersonSlice[{i}]"]["region"],
              held[f"globalPersonSlice[{i}]"]["value"]["Name"])
             for i in range(2)],
            [(BUFFER2, "heap", "Person0"),
             (BUFFER2 + PERSON_SIZE, "heap", "Person1")])
        self.assertFalse([what for what in held if what.startswith("*")
                          and what != "*globalPerson"])
        self.assertIn(f"Element [0], Person0, is move-constructed at "
                      f"{BUFFER2:#x} from the one at {BUFFER:#x}.",
                      second["caption"]["en"])
        self.assertIn(f"在 {BUFFER2:#x} 处由 {BUFFER:#x} 处的那个移动构造而来",
                      second["caption"]["zh"])
        self.assertEqual(second["released"],
                         [{"address": BUFFER, "size": PERSON_SIZE,
                           "what": "globalPersonSlice buffer"}])
        # The table's growths: moving is what values do, not a problem.
        self.assertEqual(
            [(g["elements"], g["storage_before"], g["storage_after"],
              g["records_before"], g["records_after"])
             for g in report["stops"][-1]["growths"]],
            [("values", 0, BUFFER, [], []),
             ("values", BUFFER, BUFFER2, [BUFFER], [BUFFER2])])
        back_in_main = next(s for s in steps if s["event"] == "return"
                            and s["source"] == f"{MAIN}:15")
        self.assertEqual(named_blocks(back_in_main),
                         {BOB: "*globalPerson",
                          BUFFER2: "globalPersonSlice buffer"})

    def test_a_run_whose_end_does_not_prove_ownership_is_refused(self):
        # (name, the run, words the refusal must hold)
        cases = [
            ("Bob is never given back", Run(never_given_back={BOB}),
             f"a block of 40 bytes at {BOB:#x} (*globalPerson: Bob) is "
             "still held when the process ends"),
            ("the buffer is never given back",
             Run(never_given_back={BUFFER2}),
             f"a block of 16 bytes at {BUFFER2:#x} (globalPersonSlice "
             "buffer) is still held when the process ends"),
            ("a record by value in a buffer never given back",
             Run(by_value=True, never_given_back={BUFFER2}),
             f"a block of 80 bytes at {BUFFER2:#x} (globalPersonSlice "
             "buffer) is still held when the process ends"),
        ]
        for name, run, words in cases:
            with self.subTest(name):
                result, report = run_report(run.facts())
                self.assertEqual(result.returncode, 1)
                self.assertIn(words, result.stderr)
                self.assertIn(words, "\n".join(report["problems"]))
        with self.subTest("a new-expression's object no stop saw owned"):
            # Named by the line that made it, in each language: never as a
            # temporary, which it is not.
            result, report = run_report(Run(leaked_new=True).facts())
            self.assertEqual(result.returncode, 1)
            made = f"{RT}:9"
            self.assertIn(f"a block of 40 bytes at {LEAKED:#x} (what {made} "
                          "made (no stop saw it owned)) is still held when "
                          "the process ends", result.stderr)
            end = report["steps"][-1]["caption"]
            self.assertIn(f"still allocated: what {made} made (no stop saw "
                          "it owned).", end["en"])
            self.assertIn(f"仍未释放：{made} 处分配出来的东西", end["zh"])
            self.assertNotIn("temporary", end["en"] + end["zh"])
        with self.subTest("the run is not followed to the end"):
            result, report = run_report(Run().facts(end=False))
            words = "the run was not followed to the end of the process"
            self.assertEqual(result.returncode, 1)
            self.assertIn(words, result.stderr)
            self.assertIn(words, "\n".join(report["problems"]))


class WordsTest(unittest.TestCase):
    """What a C++ text would say, in the words a C++ text uses in each
    language, each in the layer that tells it: the language, libstdc++ or
    this build."""

    RUNS = {"owning": {}, "by value": {"by_value": True},
            "reused": {"bob_where_the_text_was": True},
            "reused after a new": {"bob_where_a_new_was": True}}

    @classmethod
    def setUpClass(cls):
        cls.told = {}
        for name, options in cls.RUNS.items():
            result, report = run_report(Run(**options).facts())
            assert result.returncode == 0, result.stderr
            cls.told[name] = report["steps"]

    def test_each_fact_is_said_in_its_layer_in_both_languages(self):
        # (what, the run, the step's event, layer, English, Chinese)
        cases = [
            ("amortized is not average", "owning", "growth", "library",
             "push_back take amortized constant time", "均摊常数时间"),
            ("capacity() is 容量", "owning", "growth", "library",
             "gives it a capacity of 1 (8 bytes)", "容量为 1（8 字节）"),
            ("p is initialised, by no constructor of Person2's", "owning",
             "line", "language",
             "p, a local variable of type Person2, is initialised: "
             "{Name:Charlie Age:28}", "初始化局部变量 p（类型 Person2）"),
            ("aggregate initialisation runs no constructor of Person2's",
             "owning", "line", "language",
             'Person2 is an aggregate: no constructor of Person2 runs, and '
             'each member is initialised from its own initialiser, in '
             'order: Name from "Charlie" and Age from 28.',
             'Name（由 "Charlie" 初始化）和 Age（由 28 初始化）'),
            ("a local's lifetime in 生存期", "owning", "line", "language",
             "it lives until the closing brace of its block",
             "生存期到所在块的右花括号为止"),
            ("an owning pointer is move-constructed anew, its object stays",
             "owning", "growth", "language",
             "The element, an owning pointer, is move-constructed anew in "
             "the new buffer and the old one destroyed; what it owns does "
             "not move: Person0 stays where it was created.",
             "新缓冲区里的元素由旧元素移动构造而来，旧元素随后被销毁"),
            ("a growth moves only what cannot throw, and copies otherwise",
             "by value", "growth", "language",
             "The old element is moved if its move constructor cannot "
             "throw (or it cannot be copied), and copied otherwise",
             "旧元素的移动构造函数不会抛出异常"),
            ("a growth's order is libstdc++'s alone", "by value", "growth",
             "language", "constructs the new element and the one already "
             "there anew in it, destroys the old one and frees the old "
             "buffer", "在其中重新构造新元素和原有的 1 个元素"),
            ("an element by value is moved from an rvalue", "by value",
             "growth", "language",
             "is move-constructed from push_back's argument, a Person2 "
             "rvalue", "一个 Person2 右值——移动构造而来"),
            ("line 10's strings are std::string objects", "owning", "write",
             "library", "The temporary std::string objects of "
             "escape/main.cpp:10 hand one heap block of characters along",
             "escape/main.cpp:10 这一行的临时 std::string 对象"),
            ("operator+ hands one block along", "owning", "write", "library",
             "moves its block on into the string it returns",
             "移后源对象不再拥有任何内存"),
            ("constant-initialised globals end as if dynamically "
             "initialised", "owning", "return", "language",
             "one that was constant-initialised is destroyed as if it had "
             "been dynamically initialised there",
             "常量初始化的对象，销毁时就当它是在这个位置动态初始化的"),
            ("an object's lifetime in 生存期", "owning", "return",
             "language", "An object's lifetime ends as its destructor "
             "starts", "对象的生存期在它的析构函数开始执行时就结束了"),
            ("a vector's destructor destroys its elements, then frees its "
             "buffer", "by value", "delete", "language",
             "exit runs the destructor of globalPersonSlice (defined at "
             "escape/reference_transfer.cpp:4): it destroys its elements "
             "where they are, inside the buffer, Person0 and Person1, then "
             "frees the buffer.", "原地销毁自己的元素 Person0 和 Person1，再释放缓冲区"),
            ("a heap block is 堆上一块内存", "owning", "new", "build",
             "operator new handed out 40 bytes at 0x9000 for it.",
             "堆上一块 40 字节的内存，位于 0x9000"),
            ("memory reused is this run's", "reused", "new", "build",
             f"{TEXT:#x} is where the characters of a temporary std::string "
             "of escape/main.cpp:10 lay until that memory was freed at step 7.",
             "escape/main.cpp:10 中一个临时 std::string 对象的字符原来所在的地方"),
            # A block no stop saw owned is not named as a string's.
            ("a block no stop saw owned is no string's", "reused after a new",
             "new", "build",
             f"{BOB:#x} is where what escape/reference_transfer.cpp:9 made "
             "(no stop saw it owned) lay until that memory was freed",
             "escape/reference_transfer.cpp:9 处分配出来的东西（没有哪次停下看到它的"
             "所有者）原来所在的地方"),
        ]
        for what, run, event, layer, english, chinese in cases:
            with self.subTest(what):
                said = [s for step in self.told[run] if step["event"] == event
                        for s in step["sentences"]
                        if english in s["en"]]
                self.assertTrue(said, english)
                self.assertEqual({s["layer"] for s in said}, {layer})
                self.assertTrue(any(chinese in s["zh"] for s in said),
                                [s["zh"] for s in said])

    def test_constant_initialisation_is_never_told_as_this_builds(self):
        # Both globals have constexpr default constructors: C++ guarantees
        # they are initialised before main, whatever the build does.
        for run, steps in self.told.items():
            start = steps[0]
            self.assertEqual(start["event"], "start")
            for sentence in start["sentences"]:
                if sentence["layer"] != "build":
                    continue
                with self.subTest(run, sentence=sentence["en"]):
                    self.assertNotIn("initialis", sentence["en"])
                    self.assertNotIn("初始化", sentence["zh"])

    def test_initialisation_kinds_are_told_from_what_code_wrote(self):
        # A variable whose storage code wrote before main is dynamically
        # initialised, and running that before main is this build's doing;
        # one that holds the bytes it was loaded with is told with C++'s
        # guarantee for constant initialisation, and the run's limit.
        # (what, written before main, {layer: (English, Chinese)} said,
        #  English words not said)
        dynamic = ("globalPersonSlice is dynamically initialised: C++ "
                   "leaves it to the implementation")
        cases = [
            ("a written one is dynamic, a loaded one constant",
             {"globalPerson": False, "globalPersonSlice": True},
             {"language": [(dynamic, "globalPersonSlice 是动态初始化的"),
                           ("A variable such as globalPerson is "
                            "constant-initialised when its initialiser is a "
                            "constant expression", "像 globalPerson 这样的变量")],
              "build": [("This build ran that initialisation before main: "
                         "the storage of globalPersonSlice held other bytes",
                         "本次构建在 main 之前就进行了这个初始化"),
                        ("Nothing before main wrote the storage of "
                         "globalPerson: at main it still holds the bytes the "
                         "program was loaded with",
                         "main 之前没有任何代码写过 globalPerson 的存储")]},
             ["This build ran that initialisation before main: the storage "
              "of globalPerson "]),
            ("none written, none dynamic", {"globalPerson": False,
                                            "globalPersonSlice": False},
             {"language": [("Variables such as globalPerson and "
                            "globalPersonSlice are constant-initialised",
                            "像 globalPerson 和 globalPersonSlice 这样的变量")]},
             ["dynamically initialised", "This build ran that"]),
            ("the start unseen: nothing claimed", {},
             {"build": [("The debugger did not see the program start",
                         "调试器没有看到程序启动")]},
             ["constant-initialised", "dynamically initialised",
              "Nothing before main wrote"]),
        ]
        for what, written, said, unsaid in cases:
            with self.subTest(what):
                result, report = run_report(Run(
                    written_before_main=written).facts())
                self.assertEqual(result.returncode, 0, result.stderr)
                start = report["steps"][0]
                for layer, sentences in said.items():
                    for english, chinese in sentences:
                        found = [s for s in start["sentences"]
                                 if english in s["en"]]
                        self.assertTrue(found, (english, start["sentences"]))
                        self.assertEqual({s["layer"] for s in found}, {layer})
                        self.assertIn(chinese, found[0]["zh"])
                for words in unsaid:
                    self.assertNotIn(words, start["caption"]["en"])

    def test_a_declaration_without_an_initialiser_is_told_by_its_guarantee(self):
        # Declared with no initialiser, a type with a constexpr default
        # constructor is constant-initialised: C++'s guarantee, said as
        # such, with no hedge. One with an initialiser is left to it.
        # (what, declarations, English said, English not said)
        slice_ = "std::vector<std::unique_ptr<Person2>> globalPersonSlice;"
        cases = [
            ("neither has an initialiser",
             {"globalPerson": "std::unique_ptr<Person2> globalPerson;",
              "globalPersonSlice": slice_},
             ["globalPerson and globalPersonSlice are declared without "
              "initialisers, and the default constructors of their types are "
              "constexpr, so they are constant-initialised"],
             ["does not tell whether C++ required", "Variables such as"]),
            ("an empty brace is no initialiser to evaluate",
             {"globalPerson": "std::unique_ptr<Person2> globalPerson{};",
              "globalPersonSlice": slice_},
             ["globalPerson and globalPersonSlice are declared without "
              "initialisers"], ["Variables such as"]),
            ("an initialiser decides for its own variable only",
             {"globalPerson": "std::unique_ptr<Person2> globalPerson = "
                              "makeOne();",
              "globalPersonSlice": slice_},
             ["globalPersonSlice is declared without an initialiser",
              "A variable such as globalPerson is constant-initialised when",
              "does not tell whether C++ required"],
             ["globalPerson and globalPersonSlice are declared"]),
            ("a declaration spread over lines is read to its ;",
             {"globalPerson": "std::unique_ptr<Person2>\n    globalPerson;",
              "globalPersonSlice": slice_},
             ["globalPerson and globalPersonSlice are declared without "
              "initialisers"], []),
        ]
        for what, declarations, said, unsaid in cases:
            with self.subTest(what):
                facts = Run().facts()
                for name, text in declarations.items():
                    facts.setdefault("lines", {})[
                        facts["declared"][name]] = " ".join(
                            part.strip() for part in text.split("\n"))
                result, report = run_report(facts)
                self.assertEqual(result.returncode, 0, result.stderr)
                start = report["steps"][0]
                for english in said:
                    found = [s for s in start["sentences"]
                             if english in s["en"]]
                    self.assertTrue(found, (english, start["caption"]["en"]))
                    if "declared" in english:
                        # C++'s guarantee, in C++'s layer.
                        self.assertEqual(found[0]["layer"], "language")
                        self.assertIn("常量初始化", found[0]["zh"])
                for english in unsaid:
                    self.assertNotIn(english, start["caption"]["en"])

    def test_no_sentence_teaches_the_old_wrong_words(self):
        # (what was wrong, words no sentence may say)
        cases = [
            ("amortized is not average", "constant time on average"),
            ("amortized is not average", "平均耗时"),
            ("capacity() is 容量", "capacity 为"),
            ("a C++ guarantee told as this build's",
             "In this build they were all initialised before main"),
            ("a C++ guarantee told as this build's", "在 main 之前完成了初始化"),
            ("a std::string object, not text", "temporary text"),
            ("a std::string object, not text", "临时文本"),
            ("one word for a lifetime", "生命周期"),
            ("one word for a lifetime", "存活"),
            ("one word for a block", "的堆上的块"),
            ("an object never changes its address",
             "Only the owning pointer moved"),
            ("an object never changes its address", "移动的只是"),
            ("a using of freed memory is no pointing into the new",
             "would now point into"),
            ("a using of freed memory is no pointing into the new", "指进"),
            ("constant initialisation is no construction",
             "they were constructed in the order of their definitions"),
            ("a 'then' that follows nothing", "then frees its buffer"),
            ("a 'then' that follows nothing", "接着 globalPersonSlice 的析构函数"),
        ]
        for what, words in cases:
            with self.subTest(what, words=words):
                for run, steps in self.told.items():
                    for step in steps:
                        for language in ("en", "zh"):
                            self.assertNotIn(words, step["caption"][language],
                                             f"{run}, step {step['event']}")


class LabelTest(unittest.TestCase):
    def test_a_name_that_reads_as_a_type_or_a_list_is_quoted(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        from story import label
        # (the name, how a caption calls the Person2 that has it)
        cases = [("Bob", "Bob"), ("Person2", "“Person2”"),
                 ("Bob, whose name is long", "“Bob, whose name is long”"),
                 ("Ann and Ben", "“Ann and Ben”"), ("安和宁", "“安和宁”"),
                 ("Andersen", "Andersen")]
        for name, called in cases:
            with self.subTest(name):
                self.assertEqual(label({"what": "*p", "type": "Person2",
                                        "value": {"Name": name, "Age": 1}}),
                                 called)

    def test_an_empty_string_is_shown_as_empty_not_as_nothing(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        from objects import text_form
        # (a value as read, how a caption, the table and the picture show
        # it); inside a record, the program's own text form is kept.
        cases = [("", '""'), ("Bob", "Bob"), (None, "…"),
                 ({"Name": "", "Age": 0}, "{Name: Age:0}"),
                 ({"Name": "Bob", "Age": 30}, "{Name:Bob Age:30}")]
        for value, shown in cases:
            with self.subTest(value=value):
                self.assertEqual(text_form(value), shown)

    def test_a_sentence_that_opens_with_a_path_in_words_opens_with_a_capital(
            self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import paths
        from captions import say
        pointee = {"root": {"variable": "globalPerson", "scope": "static"},
                   "steps": [("pointee", None)]}
        # (language, what the sentence opens with, how it begins); a name
        # as C++ spells it keeps its case.
        cases = [("en", paths.words(pointee, "en"),
                  "The object globalPerson points to now lives at 0x10"),
                 ("en", "first", "first now lives at 0x10"),
                 ("zh", paths.words(pointee, "zh"), "globalPerson 所指的对象")]
        for language, opening, begins in cases:
            with self.subTest(language=language, opening=opening):
                said = say(language, "run.dangling.reused.object",
                           object=opening, address="0x10", name="first")
                self.assertTrue(said.startswith(begins), said)


class CatalogueLayerTest(unittest.TestCase):
    """The catalogues themselves: a sentence of the language's layer
    never tells what one library or compiler chooses, nor what this run's
    stops showed."""

    def test_no_language_sentence_tells_a_librarys_choice(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import captions
        # Words of a library's or a compiler's own choices, and of what
        # this run and its debugger saw.
        choices = re.compile(r"libstdc\+\+|MSVC|mingw|\bGCC\b|Clang|"
                             r"inside (the string object|itself)|\b15\b|"
                             r"放不进自身|对象内部|debugger|调试器|"
                             r"next stop|下一次停下")
        for language in captions.LANGUAGES:
            catalogue = captions.catalogue(language)
            for key, text in catalogue._catalog.items():
                if not isinstance(key, str) or not key.startswith("cxx."):
                    continue
                with self.subTest(language=language, key=key):
                    self.assertNotRegex(text, choices)


class ElisionTest(unittest.TestCase):
    """How a class returned by value initialises its result, told from
    what the function's return statements return."""

    def test_a_prvalue_is_elided_by_the_language_a_named_local_may_be(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import story
        concatenation = '"{Name:" + p.Name + " Age:" + std::to_string(p.Age)'
        # (what, the return statements, the function's locals, type,
        #  the sentence said or None)
        cases = [
            ("a concatenation is a prvalue", [concatenation + ' + "}"'],
             [], "std::string", "f returns a prvalue: C++ guarantees that "
             "its return adds no copy and no move"),
            ("T{...} is a prvalue", ['Person2{"Somebody", age}'], [],
             "Person2", "f returns a prvalue"),
            ("a named local may be put in the result's place", ["text"],
             ["text"], "std::string", "f returns its local text: C++ "
             "allows, but does not require"),
            ("a parameter is no candidate", ["text"], [], "std::string",
             None),
            ("std::move names an xvalue, moved from", ["std::move(text)"],
             ["text"], "std::string", None),
            ("a call may return a reference", ["pick(a, b)"], [],
             "std::string", None),
            ("two locals: which one is unknown", ["a", "b"], ["a", "b"],
             "std::string", None),
        ]
        for what, expressions, locals_, type_, told in cases:
            with self.subTest(what):
                facts = {"moments": [], "return_statements": {
                    "f": {"expressions": expressions, "locals": locals_}}}
                said = story.Story(facts).elision(
                    "en", "f", type_, {"function": "f", "frame": "main"})
                if told is None:
                    self.assertEqual(said, [])
                else:
                    self.assertEqual(len(said), 1)
                    self.assertIn(told, said[0])
                    self.assertEqual(said[0].layer, "language")


class BlockLookupTest(unittest.TestCase):
    """Which live block holds an address, as changes.Holding finds it for
    a whole moment: the same block changes.block_holding names."""

    def test_the_block_holding_an_address_is_the_one_block_holding_names(
            self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import changes
        apart = {0x1000: 0x100, 0x1100: 8, 0x1108: 8, 0x2000: 0}
        # (what, blocks {start: size}, address, the block that holds it)
        cases = [
            ("below every block", apart, 0xfff, None),
            ("a block's first byte", apart, 0x1000, 0x1000),
            ("a long block's last byte", apart, 0x10ff, 0x1000),
            ("a short block after a long one", apart, 0x1104, 0x1100),
            ("the next block starts where one ends", apart, 0x1108, 0x1108),
            ("just past the last byte", apart, 0x1110, None),
            ("a block of no bytes holds its start", apart, 0x2000, 0x2000),
            ("and nothing after it", apart, 0x2001, None),
            ("no address", apart, None, None),
            ("no blocks", {}, 0x1000, None),
            ("overlapping: the first written wins", {0x1008: 8,
                                                     0x1000: 0x20},
             0x100a, 0x1008),
            ("overlapping, the other order", {0x1000: 0x20, 0x1008: 8},
             0x100a, 0x1000),
            ("overlapping: past the inner block", {0x1008: 8, 0x1000: 0x20},
             0x1018, 0x1000),
        ]
        for what, blocks, address, holder in cases:
            with self.subTest(what):
                self.assertEqual(changes.Holding(blocks)(address), holder)
                self.assertEqual(changes.block_holding(address, blocks),
                                 holder)

    def test_a_place_is_decided_the_same_with_the_blocks_found_by_bisection(
            self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        import changes
        import regions
        frame = {"low": 0x7000, "high": 0x7100}
        heap = "in a block of {} bytes from operator new at {:#x}"
        # (what, blocks {start: size}, address, region, provenance)
        cases = [
            ("in one block", {0x1000: 0x20, 0x1100: 8}, 0x1104, "heap",
             heap.format(8, 0x1100)),
            ("in none", {0x1000: 0x20}, 0x1020, "unplaced",
             "in no writable section, live block or main's frame"),
            ("in a block of no bytes", {0x2000: 0}, 0x2000, "heap",
             heap.format(0, 0x2000)),
            ("in two overlapping blocks, each named in the blocks' order",
             {0x1008: 8, 0x1000: 0x20}, 0x100a, "conflict",
             heap.format(8, 0x1008) + "; " + heap.format(0x20, 0x1000)),
            ("past the inner of two overlapping blocks",
             {0x1008: 8, 0x1000: 0x20}, 0x1018, "heap",
             heap.format(0x20, 0x1000)),
        ]
        for what, blocks, address, region, provenance in cases:
            for holding in (None, changes.Holding(blocks)):
                with self.subTest(what, bisection=holding is not None):
                    placed = regions.place(address, [], blocks, frame, None,
                                           holding=holding)
                    self.assertEqual(placed["region"], region)
                    self.assertEqual(placed["provenance"], provenance)


class TemporaryOwnerTest(unittest.TestCase):
    """Who owns a block that make_unique made, as objects.world decides it
    from a state with the temporaries collect.py leaves in a frame."""

    def test_a_temporary_owner_is_drawn_only_while_it_owns_the_object(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        from objects import world
        maker = {"scope": "addToGlobal", "declared": f"{RT}:9",
                 "temporary": True, "location": "not visible"}
        argument = {**maker, "name": "make_unique's argument",
                    "role": "argument", "of": "make_unique",
                    "type": "Person2", "value": None}
        result = {**maker, "name": "make_unique's result",
                  "role": "result", "of": "make_unique",
                  "type": "std::unique_ptr<Person2>",
                  "value": {**where_run_fixture.owning(None, BOB)}}
        stored = {"name": "globalPerson", "scope": "static",
                  "declared": f"{RT}:3", "type": "std::unique_ptr<Person2>",
                  "location": "memory"}
        bob = {f"{BOB:#x} Person2": where_run_fixture.person(BOB, "Bob", 30)}
        temporary = "addToGlobal:make_unique's result"
        cases = [
            ("nothing of ours owns it yet",
             [{**stored, "value": where_run_fixture.owning(0x4010, 0)}],
             f"*{temporary}", True),
            ("the variable owns it: the temporary was moved from",
             [{**stored, "value": where_run_fixture.owning(0x4010, BOB)}],
             "*globalPerson", False),
        ]
        for name, roots, owner, drawn in cases:
            with self.subTest(name):
                # The temporaries come first, as a frame's may: the order
                # of the roots must not decide the owner.
                state = {"roots": [argument, result, *roots], "heap": bob}
                found, blocks, arrows = world(state, {BOB: PERSON_SIZE})
                named = {p["what"]: p for p in found}
                self.assertEqual(blocks[0]["what"], owner)
                self.assertEqual(temporary in named, drawn)
                self.assertEqual(
                    [a["from"] for a in arrows if a["to"] == BOB],
                    [owner[1:]])
                self.assertEqual(named[owner]["value"],
                                 {"Name": "Bob", "Age": 30})
                # The argument is there, its value not visible.
                place = named["addToGlobal:make_unique's argument"]
                self.assertIsNone(place["value"])
                self.assertTrue(place["temporary"])


class SharedOwnerTest(unittest.TestCase):
    """One object shared by several shared_ptr copies, as objects.world
    decides it: one place per address, however many copies share it."""

    def test_a_control_block_shared_by_copies_is_one_place(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(
            where_run_fixture.SCRIPT)))
        from objects import world
        control = 0x9500

        def sharing(address):
            return {"kind": "shared_ptr", "type": "std::shared_ptr<Person2>",
                    "address": address, "size": 16, "target": BOB,
                    "pointee": "Person2", "control": control,
                    "use_count": 3, "weak_count": 1}

        roots = [{"name": name, "scope": "static", "declared": f"{RT}:3",
                  "type": "std::shared_ptr<Person2>", "location": "memory",
                  "value": sharing(address)}
                 for name, address in (("first", 0x4010), ("second", 0x4020),
                                       ("third", 0x4030))]
        bob = {f"{BOB:#x} Person2": where_run_fixture.person(BOB, "Bob", 30)}
        found, blocks, arrows = world({"roots": roots, "heap": bob},
                                      {BOB: PERSON_SIZE, control: 24})
        for address in (BOB, control):
            with self.subTest(address=hex(address)):
                self.assertEqual(
                    len([p for p in found if p.get("address") == address
                         and p["kind"] in ("object", "control")]), 1)
                # Each copy still shares it.
                self.assertEqual(
                    sorted(a["from"] for a in arrows if a["to"] == address),
                    ["first", "second", "third"])


if __name__ == "__main__":
    where_run_fixture.SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
