"""Runs tools/where-records-live as a learner would and checks the
temporaries it draws in the call stack against the debugger's own view of
the same program, run again under gdb without the report: the frames gdb's
backtrace shows at each operator new that make_unique calls, and where the
result of a function of ours that returns a class lies once it returns.

Usage: where_temporaries_test.py TOOL [--windows]
The native program is built with the compiler that CXX names. With
--windows the report runs on the Windows program under Wine; the program is
not run a second time there, so the checks are the report's own: each
temporary in the frame of the function whose line made it, of the types
the call's template arguments give, owning what it owns.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "where"))
import captions  # noqa: E402 (the report's own sentences)

# How the story begins its sentence of an object make_unique constructed,
# from the catalogue itself.
MADE_BY_MAKE_UNIQUE = captions.say("en", "cxx.made", call="make_unique",
                                   type="\0", value="").split("\0")[0]

TOOL = None
TOOL_ARGS = []

# Run inside gdb on the program the report ran: every operator new with
# gdb's backtrace, and each return of a function of ours that returns a
# class in memory, with where the result lies and main's frame then.
GDB_SCRIPT = r'''
import json, os, re, gdb
gdb.execute("set pagination off")
gdb.execute("set confirm off")
seen = {"news": [], "results": []}
gdb.execute("starti > /dev/null", to_string=True)
gdb.Breakpoint("operator new(unsigned long)", internal=True)
# At the function's first instruction, before its prologue, where the
# result's address is still in the first argument's register.
entry = gdb.Breakpoint("*" + hex(int(gdb.parse_and_eval(
    "(unsigned long long)&" + os.environ["RETURNING"]))), internal=True)
returns = {}


def innermost(text):
    return re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(", text, re.M)


while True:
    gdb.execute("continue", to_string=True)
    if gdb.selected_inferior().pid == 0:
        break
    pc = int(gdb.parse_and_eval("(unsigned long long)$pc"))
    frames = innermost(gdb.execute("backtrace", to_string=True))
    if frames[0].startswith("operator new"):
        seen["news"].append(frames)
        continue
    if pc in returns:
        argument, breakpoint = returns.pop(pc)
        breakpoint.delete()
        info = gdb.execute("info frame", to_string=True)
        result = int(gdb.parse_and_eval("(unsigned long long)$rax"))
        seen["results"].append({
            "caller": frames[0], "argument": argument, "result": result,
            "sp": int(gdb.parse_and_eval("(unsigned long long)$sp")),
            "cfa": int(re.search(r"frame at (0x[0-9a-f]+)", info).group(1),
                       16),
            "capacity": int(gdb.parse_and_eval(
                f"*(unsigned long long *){result + 16:#x}")),
            "local": int(gdb.parse_and_eval(
                f"*(unsigned long long *){result:#x}")) == result + 16})
        continue
    # The function's entry: the caller passed the result's address first.
    back = gdb.newest_frame().older().pc()
    returns[back] = (int(gdb.parse_and_eval("(unsigned long long)$rdi")),
                     gdb.Breakpoint(f"*{back:#x}", internal=True))
with open(os.environ["SEEN"], "w") as f:
    json.dump(seen, f)
'''


def run_tool(*args):
    return subprocess.run([TOOL, *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=900)


def plain(name):
    return re.sub(r"\[abi:\w+\]", "", name).split("::")[-1]


class TemporariesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "run.json")
            result = run_tool(*TOOL_ARGS, "--json", path)
            if result.returncode != 0:
                raise AssertionError("the tool failed:\n" + result.stdout
                                     + result.stderr)
            with open(path) as f:
                cls.seen = json.load(f)
        cls.steps = cls.seen["steps"]
        cls.gdb = None if TOOL_ARGS else cls.run_gdb()

    @classmethod
    def run_gdb(cls):
        """The same program under gdb alone."""
        with tempfile.TemporaryDirectory() as folder:
            seen = os.path.join(folder, "seen.json")
            script = os.path.join(folder, "watch.py")
            with open(script, "w") as f:
                f.write(GDB_SCRIPT)
            result = subprocess.run(
                ["gdb", "-batch", "-nx", "-x", script,
                 cls.seen["program"]], capture_output=True, text=True,
                timeout=300, stdin=subprocess.DEVNULL,
                env={**os.environ, "SEEN": seen, "RETURNING": "textForm"})
            if not os.path.exists(seen):
                raise AssertionError("gdb did not finish:\n" + result.stdout
                                     + result.stderr)
            with open(seen) as f:
                return json.load(f)

    def temporaries(self, step):
        return [p for p in step["places"] if p.get("temporary")]

    def maker_steps(self):
        """The steps of a block that make_unique made, with their
        captions."""
        return [s for s in self.steps if s["event"] == "new"
                and any(x["en"].startswith(MADE_BY_MAKE_UNIQUE)
                        for x in s["sentences"])]

    def test_make_unique_temporaries_are_in_the_frame_gdb_shows_calling_it(
            self):
        makers = self.maker_steps()
        if not makers and self.seen["platform"] == "windows":
            self.assert_no_maker_claimed()
            return
        self.assertEqual(len(makers), 4, "Bob and Person0..2")
        expected = []
        if self.gdb is not None:
            # gdb's backtrace: the maker, then the function of ours that
            # called it.
            for frames in self.gdb["news"]:
                at = next((i for i, f in enumerate(frames)
                           if f.startswith("std::make_unique<")), None)
                if at is None:
                    continue
                arguments = re.match(r"std::make_unique<(.*)>$",
                                     frames[at]).group(1).split(", ")
                expected.append((plain(frames[at + 1]), arguments))
            self.assertEqual(len(expected), len(makers))
        else:
            expected = [(s["source"], None) for s in makers]
        for step, (caller, arguments) in zip(makers, expected):
            with self.subTest(step=self.steps.index(step) + 1):
                if arguments is None:
                    # The function whose line made the call, by that line.
                    caller = {"escape/reference_transfer.cpp:9":
                              "addToGlobal",
                              "escape/reference_transfer.cpp:14":
                              "addToGlobalSlice"}[caller]
                    arguments = ["Person2", "Person2"]
                for language in captions.LANGUAGES:
                    values = dict(call="make_unique", function=caller,
                                  object=arguments[0],
                                  result=f"std::unique_ptr<{arguments[0]}>")
                    for sentence in (
                            captions.say(language, "cxx.made.argument",
                                         type=arguments[1],
                                         parameter=f"{arguments[1]}&&",
                                         **values),
                            captions.say(language, "cxx.made.result", **values),
                            captions.say(language, "cxx.temporaries.end")):
                        self.assertIn(sentence, step["caption"][language])
                drawn = self.temporaries(step)
                for place in drawn:
                    self.assertEqual(place["scope"], caller)
                    self.assertEqual(place["declared"], step["source"])
                    self.assertEqual(place["location"], "not visible")
                    self.assertNotIn("address", place)

    def assert_no_maker_claimed(self):
        """mingw-w64's link-time optimization keeps no frame for an inlined
        make_unique, and its addr2line names no library call: nothing may
        then be claimed of the call's temporaries."""
        records = [s for s in self.steps if s["event"] == "new"
                   and "Person2" in s["caption"]["en"]]
        self.assertEqual(len(records), 4, "Bob and Person0..2")
        for number, step in enumerate(self.steps, 1):
            with self.subTest(step=number):
                self.assertEqual([p["what"] for p in self.temporaries(step)
                                  if "make_unique" in p["what"]], [])
                for language in captions.LANGUAGES:
                    self.assertNotIn(
                        captions.say(language, "cxx.temporaries.end"),
                        step["caption"][language])

    def test_make_unique_result_owns_the_new_object_until_a_variable_does(
            self):
        drawn = 0
        for number, step in enumerate(self.steps, 1):
            named = {p["what"]: p for p in step["places"]}
            for place in self.temporaries(step):
                if not place["what"].endswith("make_unique's result"):
                    continue
                drawn += 1
                with self.subTest(step=number, what=place["what"]):
                    self.assertEqual(place["type"],
                                     "std::unique_ptr<Person2>")
                    target = named.get(f"*{place['what']}")
                    self.assertIsNotNone(target, "the object it owns")
                    self.assertEqual(target["address"], place["holds"])
                    self.assertEqual(target["region"], "heap")
                    self.assertIn({"from": place["what"], "to":
                                   place["holds"], "kind": "owns",
                                   "label": None}, [
                        {k: a[k] for k in ("from", "to", "kind", "label")}
                        for a in step["arrows"]])
                    block = next(b for b in step["blocks"]
                                 if b["address"] == place["holds"])
                    self.assertEqual(block["size"], 40)
                    # Nothing of ours owns it besides.
                    others = [a for a in step["arrows"]
                              if a["to"] == place["holds"]
                              and a["from"] != place["what"]]
                    self.assertEqual(others, [])
                    argument = named.get(place["what"].replace(
                        "result", "argument"))
                    self.assertIsNotNone(argument)
                    self.assertEqual(argument["type"], "Person2")
                    self.assertIsNone(argument["value"])
        # Drawn at each maker step whose moment comes before a variable of
        # ours owns the new object: for Person0, Person1 and Person2 as
        # push_back's buffer grows under them, and for Bob where the step's
        # moment comes before the assignment (Clang keeps make_unique a
        # call, and its return is such a moment).
        expected = 0
        for step in self.maker_steps():
            temporary = {p["what"] for p in self.temporaries(step)}
            objects = {b["address"] for b in step["blocks"]
                       if b["size"] == 40}
            # The objects some place other than a temporary owns.
            kept = {a["to"] for a in step["arrows"]
                    if a["kind"] in ("owns", "entry", "holds")
                    and a["from"] not in temporary}
            expected += bool(objects - kept)
        self.assertGreaterEqual(expected, 3 if self.maker_steps() else 0)
        self.assertEqual(drawn, expected)
        if not self.maker_steps():
            self.assertEqual(self.seen["platform"], "windows")

    def test_a_returned_string_is_a_temporary_in_its_callers_frame(self):
        returns = [s for s in self.steps if s["event"] == "return"
                   and s.get("function") == "textForm"]
        self.assertEqual(len(returns), 2)
        for index, step in enumerate(returns):
            with self.subTest(step=self.steps.index(step) + 1):
                result = [p for p in self.temporaries(step)
                          if p["what"] == "textForm's result"]
                self.assertEqual(len(result), 1)
                result = result[0]
                self.assertEqual(result["type"], "std::string")
                self.assertEqual(result["scope"], "main")
                self.assertEqual(result["region"], "main's frame")
                self.assertEqual(result["declared"], step["source"])
                frame = step["frame"]
                self.assertTrue(frame["low"] <= result["address"]
                                < frame["high"])
                text = result["value"]
                self.assertTrue(text.startswith("{Name:"), text)
                characters = next(
                    p for p in step["places"]
                    if p["what"] == "textForm's result's characters")
                block = next(b for b in step["blocks"]
                             if b["address"] == characters["address"])
                self.assertGreater(block["size"], len(text))
                for language in captions.LANGUAGES:
                    self.assertIn(captions.say(
                        language, "cxx.return.result.ends",
                        line=step["source"]), step["caption"][language])
                if self.gdb is None:
                    continue
                seen = self.gdb["results"][index]
                self.assertEqual(plain(seen["caller"]), "main")
                # The address handed back is the one the caller passed.
                self.assertEqual(seen["result"], seen["argument"])
                self.assertTrue(seen["sp"] <= seen["result"] < seen["cfa"])
                # The same place in main's frame as gdb finds it alone.
                self.assertEqual(result["address"] - frame["high"],
                                 seen["result"] - seen["cfa"])
                self.assertFalse(seen["local"])
                self.assertEqual(block["size"], seen["capacity"] + 1)

    def test_the_result_is_there_from_its_return_to_its_statements_end(self):
        # Followed from the return to the end of its full-expression: at
        # steps of the line that made it (or inside the textForm it called),
        # and at each return of textForm.
        shown = set()
        for number, step in enumerate(self.steps, 1):
            for place in self.temporaries(step):
                if place["what"] != "textForm's result":
                    continue
                shown.add(number)
                with self.subTest(step=number):
                    # On its line, or inside textForm called from it (where
                    # the result is being made in main's frame).
                    self.assertTrue(
                        step["source"] == place["declared"] or
                        step["running"][0] == "textForm",
                        f"step {number} at {step['source']}")
        returns = {number for number, step in enumerate(self.steps, 1)
                   if step["event"] == "return"
                   and step.get("function") == "textForm"}
        self.assertLessEqual(returns, shown)
        stops = [s["after"] for s in self.seen["stops"]]
        self.assertEqual(stops,
                         ["storePerson", "addToGlobal", "addToGlobalSlice"])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    while len(sys.argv) > 1 and sys.argv[1] == "--windows":
        TOOL_ARGS.append(sys.argv.pop(1))
    unittest.main(verbosity=2)
