"""The catalogue of experiments (where/experiments/NAME.patch) and
tools/where-records-live --experiment NAME, run as a learner would:

- every experiment applies to the sources as shipped, builds without a
  warning with the project's flags and still prints its three lines;
- an experiment with checks gives a full report that tells its lesson, on a
  page that passes the page check at every step;
- the run leaves the learner's tree exactly as it was, and its page and JSON
  name the experiment, show its patch and show the sources that were built;
- an unknown name is refused in one line before anything is built; a patch
  that no longer applies to the learner's edited sources is refused in one
  line, leaving nothing made;
- Ctrl-C while the experiment's sources are copied or built ends the run
  whole, and the next run builds the experiment all the same; an experiment
  and the program as it is, run at once, each report their own program.

The tool runs in a learner's clone of the checkout (a copy that is a git
repository of its own), so that nothing it might do to a tree reaches the
checkout; the patches and the sources they are checked against are the
checkout's.

Usage: where_experiments_test.py TOOL [--windows]
(CXX names the native compiler, as for the tool; EMULATOR the program that
runs the Windows program for the build check.)
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import where_records_interrupt_test as interrupt
import where_records_page_check
import where_timeline_check

TOOL = None
WINDOWS = False
# A learner's clone of this checkout, where the tool runs: whatever the tool
# does to the tree it runs in stays in there.
LEARNER = None


def clone():
    """The checkout under test, whose patches and sources are the truth."""
    return os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))


def learner():
    return os.path.join(LEARNER.name, "clone")


def learners_tool():
    return os.path.join(learner(), "tools", "where-records-live")


def setUpModule():
    global LEARNER
    LEARNER = tempfile.TemporaryDirectory()
    make_learners_clone(learner())


def tearDownModule():
    LEARNER.cleanup()


def patch_of(name):
    return os.path.join(clone(), "where", "experiments", f"{name}.patch")


def growths(seen):
    return seen["stops"][-1]["growths"]


def lines_written(seen):
    return seen["output"].splitlines()


# Checks of the facts an experiment's lesson rests on, run with a TestCase
# to assert with, on its report (the JSON as a dict) and the tool's result.
def five_records_four_growths(test, seen, result=None):
    test.assertEqual(seen["exit_status"], 0)
    test.assertEqual(seen["problems"], [])
    test.assertEqual(lines_written(seen)[2], "全局切片存储：5个Person")
    # Capacities 1, 2, 4 and 8 hold five records; each growth keeps them.
    test.assertEqual(len(growths(seen)), 4)
    test.assertEqual([g["capacity_after"] for g in growths(seen)],
                     [1, 2, 4, 8])
    for growth in growths(seen):
        test.assertEqual(growth["records_after"], growth["records_before"])


def steps_named(seen, what):
    """(step number, place) for each step that holds a place of that
    name."""
    return [(number, place) for number, step in enumerate(seen["steps"], 1)
            for place in step["places"] if place["what"] == what]


def new_element_told_first(test, step):
    """A growth step tells what ran in the order libstdc++ does it, as its
    own sentence says: the new element is constructed in the new buffer
    before the old ones are moved or copied over."""
    sentences = [s["en"] for s in step["sentences"]]
    new = [i for i, s in enumerate(sentences)
           if re.match(r"Element \[\d+\], a \w+, is ((move|copy)-)?"
                       r"constructed from push_back's argument", s)]
    old = [i for i, s in enumerate(sentences)
           if re.search(r"is (move|copy)-constructed at 0x", s)]
    test.assertTrue(new and old, sentences)
    test.assertLess(max(new), min(old), sentences)


def records_held_by_value(test, seen, result=None):
    """The records live inside the vector's buffer, as its elements: each
    growth moves them to the new buffer, the step says so, and the old
    ones go with the old buffer."""
    test.assertEqual(seen["problems"], [])
    found = seen["stops"][-1]["growths"]
    test.assertEqual([g["elements"] for g in found], ["values"] * 3)
    for growth in found[1:]:
        test.assertNotEqual(growth["records_after"],
                            growth["records_before"])
    steps = seen["steps"]
    for number, step in enumerate(steps, 1):
        buffer = next((p for p in step["places"]
                       if p["what"] == "globalPersonSlice buffer"), None)
        if buffer is None or not buffer.get("elements"):
            continue
        block = next(b for b in step["blocks"]
                     if b["address"] == buffer["address"])
        for i, address in enumerate(buffer["elements"]):
            with test.subTest(step=number, element=i):
                # Element i is a Person2 inside the buffer's own block.
                test.assertEqual(address, buffer["address"] + 40 * i)
                test.assertLessEqual(address + 40,
                                     block["address"] + block["size"])
                element = next(p for p in step["places"]
                               if p["what"] == f"globalPersonSlice[{i}]")
                test.assertEqual(element["value"]["Name"], f"Person{i}")
    moves = [s for s in steps if s["event"] == "growth"
             and "is move-constructed at" in s["caption"]["en"]]
    test.assertEqual(len(moves), 2)
    for step in moves:
        test.assertIn("An object never changes its address",
                      step["caption"]["en"])
        test.assertIn("移动构造而来", step["caption"]["zh"])
        new_element_told_first(test, step)
        # Moving rather than copying is C++'s choice, told as such.
        why = [s for s in step["sentences"] if s["en"].startswith(
            "That the vector moves them is C++'s rule at work")]
        test.assertEqual([s["layer"] for s in why], ["language"])
    # No owning pointers: no object of its own on the heap per record.
    test.assertFalse([p["what"] for s in steps for p in s["places"]
                      if p["what"].startswith("*globalPersonSlice")])
    # At exit the vector's destructor destroys the records in its buffer,
    # each named, before the buffer goes.
    freed = [s for s in steps if s["event"] == "delete" and any(
        r["what"] == "globalPersonSlice buffer" for r in s["released"])]
    test.assertEqual(len(freed), 1)
    exit_step = [x for x in freed[0]["sentences"]
                 if x["en"].startswith("exit runs the destructor of "
                                       "globalPersonSlice")]
    test.assertEqual([x["layer"] for x in exit_step], ["language"])
    test.assertIn("it destroys its elements where they are, inside the "
                  "buffer, Person0, Person1 and “Person2”, then frees the "
                  "buffer", exit_step[0]["en"])
    test.assertIn("原地销毁自己的元素 Person0、Person1 和 “Person2”，再释放缓冲区",
                  exit_step[0]["zh"])


def copied_on_growth(test, seen, result=None):
    """Person2's move constructor may throw, so each growth copies the
    elements into the new buffer: the steps say copied, never moved, and
    the old elements, copied from, still held their names."""
    test.assertEqual(seen["problems"], [])
    grown = [s for s in seen["steps"] if s["event"] == "growth"]
    test.assertEqual(len(grown), 3)
    for step, kept in zip(grown[1:], (1, 2)):
        en, zh = step["caption"]["en"], step["caption"]["zh"]
        with test.subTest(source=step["source"], kept=kept):
            test.assertEqual(len(re.findall(
                r"Element \[\d\], Person\d, is copy-constructed at "
                r"0x[0-9a-f]+ from the one at 0x[0-9a-f]+\.", en)), kept)
            test.assertEqual(len(re.findall(r"复制构造而来", zh)), kept)
            for words in ("is move-constructed at", "moved-from ones"):
                test.assertNotIn(words, en)
            # The old elements are not moved (the new one is, below).
            test.assertNotRegex(zh, r"处由 0x[0-9a-f]+ 处的那个移动构造而来")
            test.assertIn(f"Element [{kept}], a Person2, is move-constructed "
                          "from push_back's argument, a Person2 rvalue", en)
            test.assertIn("The move constructor of Person2 is not noexcept "
                          "and Person2 can be copied, so the vector copies "
                          "its elements into the new buffer", en)
            test.assertIn("the copies are new objects", en)
            new_element_told_first(test, step)
    # The new element itself is still move-constructed from the temporary.
    test.assertIn("Element [0], a Person2, is move-constructed from "
                  "push_back's argument, a Person2 rvalue",
                  grown[0]["caption"]["en"])
    found = growths(seen)
    test.assertEqual([g["elements"] for g in found], ["values"] * 3)
    test.assertEqual([g["capacity_after"] for g in found], [1, 2, 4])


def view_dangles_after_its_statement(test, seen, result=None):
    """firstLine keeps a view of the first line's temporary string: at the
    ; of that line the temporary's block is freed and the view dangles,
    told there as undefined behaviour to read through, in both
    languages; the next line only reads its size."""
    test.assertEqual(seen["problems"], [])
    test.assertEqual(lines_written(seen)[1], "第一行的字节数：37")
    steps = seen["steps"]
    viewed = [(n, p) for n, p in steps_named(seen, "firstLine")
              if p.get("data")]
    test.assertTrue(viewed, "firstLine never looks at any characters")
    first = viewed[0][1]["data"]
    # The allocator hands the same address out again later: the first
    # block freed there after the view looked at it is the temporary's.
    number, step = next((n, s) for n, s in enumerate(steps, 1)
                        if n > viewed[0][0] and any(
                            r["address"] == first for r in s["released"]))
    # Freed at the ; of its own statement, before the next line's text.
    test.assertEqual(step["source"], "escape/main.cpp:15")
    test.assertEqual(step["event"], "delete")
    test.assertEqual(step["released"][0]["size"], 61)
    test.assertTrue(all(s["source"] != "escape/main.cpp:18"
                        for s in steps[:number - 1]))
    said = [x for x in step["sentences"] if "firstLine now dangles" in x["en"]]
    test.assertEqual([x["layer"] for x in said], ["language"])
    for words in ("reading the characters through firstLine is undefined "
                  "behaviour", "its size() is a number the view keeps"):
        test.assertIn(words, said[0]["en"])
    for words in ("firstLine 现在是悬空的", "通过 firstLine 读取这些字符是未定义行为"):
        test.assertIn(words, said[0]["zh"])
    test.assertIn(f"It still holds {first:#x}", step["caption"]["en"])
    # No step of line 18 tells the freed block as text that it outgrew.
    for later in steps[number:]:
        if later["source"] == "escape/main.cpp:18":
            test.assertNotIn(first, [r["address"]
                                     for r in later["released"]])


def long_name_owned_by_name(test, seen, result=None):
    """Bob's name is too long for the string: its characters get a heap
    block of their own, owned by globalPerson->Name, given back when Bob
    is destroyed, and never read once given back."""
    test.assertEqual(seen["problems"], [])
    name = "Bob, whose name is too long to fit"
    held = steps_named(seen, "globalPerson->Name's characters")
    test.assertTrue(held, "no block holds the name's characters")
    for number, place in held:
        test.assertEqual(place["value"], name, f"step {number}")
        test.assertEqual(place["region"], "heap")
    owner = [a for s in seen["steps"] for a in s["arrows"]
             if a["from"] == "*globalPerson" and a.get("label") == "Name"]
    test.assertTrue(owner, "no arrow from Bob's Name to its characters")
    freed = [s for s in seen["steps"] for r in s["released"]
             if r["what"] == "globalPerson->Name's characters"]
    test.assertEqual(len(freed), 1)
    test.assertEqual(freed[0]["released"][0]["size"], len(name) + 1)
    text = json.dumps(seen["steps"], ensure_ascii=False)
    test.assertNotIn("\ufffd", text)


def two_bobs(test, seen, result=None):
    """A second addToGlobal: globalPerson is given the new Bob, and the
    assignment deletes the first at that line."""
    test.assertEqual(seen["problems"], [])
    made = [s for s in seen["steps"] if s["event"] == "new"
            and "{Name:Bob Age:30}" in s["caption"]["en"]]
    test.assertEqual(len(made), 2)
    replaced = [s for s in seen["steps"] if s["released"]
                and s["released"][0]["what"] == "*globalPerson"
                and "assignment deletes" in s["caption"]["en"]]
    test.assertEqual(len(replaced), 1)
    step = replaced[0]
    test.assertEqual(step["source"], "escape/reference_transfer.cpp:9")
    now = next(p for p in step["places"] if p["what"] == "globalPerson")
    test.assertNotEqual(now["holds"], step["released"][0]["address"])
    test.assertIn(f"{now['holds']:#x}", step["caption"]["en"])


def one_buffer_reserved(test, seen, result=None):
    """reserve(3) before the loop: one buffer for all three, no growth
    after it, and the step at the reserve line says reserve."""
    test.assertEqual(seen["problems"], [])
    buffers = {p["address"] for s in seen["steps"] for p in s["places"]
               if p["what"] == "globalPersonSlice buffer"}
    test.assertEqual(len(buffers), 1)
    grown = [s for s in seen["steps"] if s["event"] == "growth"]
    test.assertEqual(len(grown), 1)
    test.assertEqual(grown[0]["source"], "escape/reference_transfer.cpp:13")
    test.assertTrue(grown[0]["caption"]["en"].startswith("reserve(3)"))
    test.assertEqual(len(seen["stops"][-1]["growths"]), 1)
    # With room in the buffer, each push_back's move into its element is
    # told at the step that makes the object, with the temporary it empties.
    for i, name in enumerate(("Person0", "Person1", "“Person2”")):
        stored = [s for s in seen["steps"] if any(
            x["en"].startswith(f"push_back then stores it: element [{i}] of "
                               "globalPersonSlice, a std::unique_ptr<Person2>, "
                               "is move-constructed from push_back's argument "
                               f"and owns {name}") for x in s["sentences"])]
        test.assertEqual(len(stored), 1, i)
        test.assertEqual([x["layer"] for x in stored[0]["sentences"]
                          if "push_back then stores it" in x["en"]],
                         ["language"])
        test.assertIn("moved from, it is left empty (nullptr)",
                      stored[0]["caption"]["en"])


def one_shared_block(test, seen, result=None):
    """make_shared: one heap block holds the control block, with its
    counts, and Bob; globalPerson shares him."""
    test.assertEqual(seen["problems"], [])
    number, owner = [(n, p) for n, p in steps_named(seen, "globalPerson")
                     if p.get("holds")][-1]
    step = seen["steps"][number - 1]
    control = next(p for p in step["places"] if p["kind"] == "control")
    bob = next(p for p in step["places"] if p["what"] == "*globalPerson")
    block = next(b for b in step["blocks"]
                 if b["address"] == control["address"])
    test.assertLess(bob["address"], block["address"] + block["size"])
    test.assertGreater(bob["address"], block["address"])
    test.assertEqual((control["use_count"], control["weak_count"]), (1, 1))
    test.assertEqual(owner["use_count"], 1)
    test.assertIn({"from": "globalPerson", "to": bob["address"],
                   "kind": "shares", "label": None},
                  [{k: a[k] for k in ("from", "to", "kind", "label")}
                   for a in step["arrows"]])
    made = next(s for s in seen["steps"] if "control block" in
                s["caption"]["en"] and s["event"] == "new")
    test.assertIn("use_count 1", made["caption"]["en"])
    # At the exit Bob ends with the last owner; the one block, control
    # block and Bob's storage, goes only once the weak count is 0 too.
    freed = [s for s in seen["steps"] if s["event"] == "delete" and any(
        r["address"] == block["address"] for r in s["released"])]
    test.assertEqual(len(freed), 1)
    ends = [x for x in freed[0]["sentences"] if x["layer"] == "language"]
    test.assertEqual(len(ends), 1)
    for words in ("so use_count reaches 0 and Bob is destroyed",
                  "goes only when the weak count reaches 0 too"):
        test.assertIn(words, ends[0]["en"])
    for words in ("use_count 降为 0，Bob 被销毁", "弱引用计数也降为 0 才释放"):
        test.assertIn(words, ends[0]["zh"])
    test.assertNotIn("along with its control block", ends[0]["en"])


def leak_named(test, seen, result=None):
    """A raw owning pointer never deleted: Bob is still held at the end,
    the report names him and exits 1."""
    test.assertEqual(len(seen["problems"]), 1)
    test.assertRegex(seen["problems"][0],
                     r"^a block of 40 bytes at 0x[0-9a-f]+ \(\*globalPerson: "
                     r"Bob\) is still held when the process ends$")
    test.assertIn(seen["problems"][0], result.stderr)
    raw = [a for s in seen["steps"] for a in s["arrows"]
           if a["from"] == "globalPerson"]
    test.assertTrue(raw)
    test.assertEqual({a["kind"] for a in raw}, {"holds"})
    test.assertIn("*globalPerson (Bob)", seen["steps"][-1]["caption"]["en"])


# The catalogue, one row per experiment: its report's checks, the report's
# exit status when it is not 0, where the program's lines change (Bob's
# text form, the number of records, a line inserted), and whether its
# lesson is also checked with Clang and on Windows.
CATALOGUE = {
    "by-value": {"checks": records_held_by_value, "everywhere": True},
    "five": {"checks": five_records_four_growths, "records": 5},
    # A view kept past the ; of the line whose temporary it looks into.
    "dangling-view": {"checks": view_dangles_after_its_statement,
                      "inserted": (1, "第一行的字节数：37")},
    # The vector copies where the move constructor may throw.
    "move-may-throw": {"checks": copied_on_growth},
    "long-name": {"checks": long_name_owned_by_name,
                  "bob": "{Name:Bob, whose name is too long to fit Age:30}"},
    # The report names the record that is never given back.
    "raw-pointer": {"checks": leak_named, "status": 1},
    "reserve": {"checks": one_buffer_reserved},
    "shared": {"checks": one_shared_block},
    "twice": {"checks": two_bobs},
}
SHIPPED_LINES = ["引用传递：{Name:Charlie Age:28}",
                 "全局变量存储：{Name:Bob Age:30}",
                 "全局切片存储：3个Person"]
# What a build of the program reads: the same list as where/run.sh copies.
BUILD_SOURCES = ["escape", "cmake", "CMakeLists.txt", "CMakePresets.json"]


def copy_sources(top, destination):
    os.makedirs(destination)
    for name in BUILD_SOURCES:
        source = os.path.join(top, name)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(destination, name))
        else:
            shutil.copy(source, destination)


def git_apply(folder, patch, *options):
    # No repository above the folder: git would skip the files outside it.
    ceiling = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(folder))
    return subprocess.run(["git", "apply", *options, patch], cwd=folder,
                          capture_output=True, text=True, env=ceiling)


def copy_of_clone(destination):
    """The checkout as a learner has it, without its builds and history."""
    def left_out(folder, names):
        return [n for n in names if n in (".git", "__pycache__")
                or (folder == clone() and n == "build")]
    shutil.copytree(clone(), destination, symlinks=True, ignore=left_out)


def make_learners_clone(destination):
    """A copy of the checkout that is a git repository of its own, as a
    learner's clone is (git apply behaves otherwise in one)."""
    copy_of_clone(destination)
    for command in (["init", "--quiet"], ["add", "--all"],
                    ["-c", "user.name=Learner", "-c",
                     "user.email=learner@example.com", "commit", "--quiet",
                     "--message", "as cloned"]):
        subprocess.run(["git", *command], cwd=destination, check=True)


def snapshot(top):
    """Every file of the learner's tree outside build/ and .git: its bytes,
    its mode and its time of change (a file rewritten the same would make
    the learner's next build build again)."""
    found = {}
    for folder, folders, files in os.walk(top):
        folders[:] = [f for f in folders if f not in (".git", "__pycache__")
                      and not (folder == top and f == "build")]
        for name in files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            if os.path.islink(path):
                data = os.readlink(path).encode()
            else:
                with open(path, "rb") as f:
                    data = f.read()
            found[os.path.relpath(path, top)] = (
                hashlib.sha256(data).hexdigest(), status.st_mode,
                status.st_mtime_ns)
    return found


def run_tool(*args, tool=None, env=None):
    windows = ["--windows"] if WINDOWS else []
    return subprocess.run([tool or learners_tool(), *windows, *args],
                          capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env, timeout=900)


def report(name, folder, tool=None):
    """Runs the experiment with --json and --html into folder; returns the
    tool's result, the JSON (None if none was written) and the page."""
    seen_path = os.path.join(folder, f"{name}.json")
    page = os.path.join(folder, f"{name}.html")
    result = run_tool("--experiment", name, "--json", seen_path, "--html",
                      page, tool=tool)
    seen = None
    if os.path.exists(seen_path):
        with open(seen_path) as f:
            seen = json.load(f)
    return result, seen, page


class CatalogueTest(unittest.TestCase):
    def test_every_patch_has_a_row_and_every_row_a_patch(self):
        patches = sorted(name[:-len(".patch")] for name in os.listdir(
            os.path.join(clone(), "where", "experiments")))
        self.assertEqual(patches, sorted(CATALOGUE))

    def test_each_experiment_builds_warning_free_and_prints_its_lines(self):
        compilers = [None] if WINDOWS else [os.environ.get("CXX", "c++"),
                                            "clang++"]
        for name, row in CATALOGUE.items():
            for compiler in compilers:
                with self.subTest(experiment=name, compiler=compiler), \
                        tempfile.TemporaryDirectory() as folder:
                    self.assert_builds(name, row, compiler, folder)

    def assert_builds(self, name, row, compiler, folder):
        sources = os.path.join(folder, "sources")
        copy_sources(clone(), sources)
        applied = git_apply(sources, patch_of(name))
        self.assertEqual(applied.returncode, 0, applied.stderr)
        # Applied indeed, not skipped: only then does it apply backwards.
        undone = git_apply(sources, patch_of(name), "--reverse", "--check")
        self.assertEqual(undone.returncode, 0, undone.stderr)
        build = os.path.join(folder, "build")
        settings = [] if compiler is None else [
            f"-DCMAKE_CXX_COMPILER={compiler}"]
        configured = subprocess.run(
            ["cmake", "-S", sources, "--preset",
             "windows" if WINDOWS else "release", "-B", build,
             "-DBUILD_TESTING=OFF", "-DREFERENCE_TRANSFER_TEST_WHERE=OFF",
             "-DREFERENCE_TRANSFER_TEST_README=OFF", *settings],
            capture_output=True, text=True)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        built = subprocess.run(["cmake", "--build", build],
                               capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertNotRegex(built.stdout + built.stderr, r"(?i)warning")
        program = os.path.join(build, "escape", "reference_transfer" +
                               (".exe" if WINDOWS else ""))
        emulator = [os.environ["EMULATOR"]] if WINDOWS else []
        ran = subprocess.run([*emulator, program], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        expected = list(SHIPPED_LINES)
        if "bob" in row:
            expected[1] = "全局变量存储：" + row["bob"]
        if "records" in row:
            expected[2] = f"全局切片存储：{row['records']}个Person"
        if "inserted" in row:
            expected.insert(*row["inserted"])
        self.assertEqual(ran.stdout.splitlines(), expected)

    def test_each_experiment_with_checks_tells_its_lesson(self):
        # Every lesson with GCC; the records held by value with Clang and
        # on Windows too.
        everywhere = WINDOWS or "clang" in os.environ.get("CXX", "")
        checked = [name for name, row in CATALOGUE.items() if row["checks"]
                   and (row.get("everywhere") or not everywhere)]
        self.assertIn("by-value", checked)
        # One lesson alone, when CTest runs each as a test of its own.
        only = os.environ.get("WHERE_EXPERIMENT")
        if only:
            self.assertIn(only, checked)
            checked = [only]
        shots = os.environ.get("WHERE_RECORDS_SHOTS")
        for name in checked:
            with self.subTest(experiment=name), \
                    tempfile.TemporaryDirectory() as folder:
                result, seen, page = report(name, folder)
                status = CATALOGUE[name].get("status", 0)
                self.assertEqual(result.returncode, status,
                                 result.stdout + result.stderr)
                if status == 0:
                    self.assertEqual(result.stderr, "")
                self.assertEqual(seen["experiment"]["name"], name)
                CATALOGUE[name]["checks"](self, seen, result)
                where_timeline_check.check_timeline(self, seen)
                where_timeline_check.check_captions(self, seen)
                where_records_page_check.check_page(
                    page, seen, os.path.join(shots or folder, "experiments",
                                             seen["platform"], name))


class PlumbingTest(unittest.TestCase):
    """One run of the experiment five in the learner's clone."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.before = snapshot(learner())
        cls.result, cls.seen, cls.page = report("five", cls.folder.name)
        cls.after = snapshot(learner())
        if cls.result.returncode != 0:
            raise AssertionError("the tool failed:\n" + cls.result.stdout +
                                 cls.result.stderr)
        with open(patch_of("five"), encoding="utf-8") as f:
            cls.patch = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_learners_tree_is_untouched(self):
        paths = self.before.keys() | self.after.keys()
        changed = sorted(path for path in paths
                         if self.before.get(path) != self.after.get(path))
        self.assertEqual(changed, [])

    def test_the_program_built_is_the_experiments(self):
        self.assertEqual(lines_written(self.seen)[2], "全局切片存储：5个Person")
        self.assertEqual(len(growths(self.seen)), 4)
        # Its build folders are its own, named for it.
        self.assertRegex(self.seen["program"],
                         r"/build/where-records-live/[^/]*-five-[0-9a-f]+/")

    def test_the_json_and_the_table_name_the_experiment(self):
        self.assertEqual(self.seen["experiment"],
                         {"name": "five", "diff": self.patch})
        self.assertIn("(the experiment five:", self.result.stdout)

    def test_the_page_names_the_experiment_and_shows_its_patch(self):
        with tempfile.TemporaryDirectory() as folder:
            patched = os.path.join(folder, "sources")
            copy_sources(clone(), patched)
            self.assertEqual(git_apply(patched, patch_of("five")).returncode,
                             0)
            browser = where_records_page_check.Chromium(
                os.path.join(folder, "profile"))
            try:
                browser.call("Page.enable")
                browser.call("Page.navigate",
                             url="file://" + os.path.abspath(self.page))
                browser.wait_for("Page.loadEventFired")
                seen = {}
                for language in ("en", "zh"):
                    browser.address(f"step=1&lang={language}")
                    seen[language] = browser.run(SHOWN)
            finally:
                browser.close()
            for language, shown in seen.items():
                with self.subTest(language=language):
                    self.assertIn("five", shown["title"])
                    self.assertIn("five", shown["heading"])
                    self.assertEqual(shown["title"], shown["heading"])
                    self.assertIn("five", shown["patch_heading"])
                    # The patch as it is, line by line.
                    self.assertEqual(shown["patch"], self.patch.splitlines())
                    # The sources shown are the ones that were built.
                    for name, text in shown["files"].items():
                        with open(os.path.join(patched, name),
                                  encoding="utf-8") as f:
                            self.assertEqual(text, f.read().splitlines(),
                                             name)
            self.assertIn("i < 5", "\n".join(
                seen["en"]["files"]["escape/reference_transfer.cpp"]))
            self.assertRegex(seen["zh"]["heading"], r"[\u4e00-\u9fff]")
            self.assertNotRegex(seen["en"]["heading"], r"[\u4e00-\u9fff]")


# What the page shows of its experiment and its sources, in the language
# shown.
SHOWN = r"""(() => {
  const shown = (e) => e.getClientRects().length > 0;
  const lang = document.documentElement.lang === "zh-CN" ? "zh" : "en";
  const section = document.getElementById("experiment");
  const files = {};
  for (const file of document.querySelectorAll(".file")) {
    files[file.querySelector("h2").textContent] =
        [...file.querySelectorAll(".line")].map((l) =>
            l.textContent.replace(/^\s*\d+ /, ""));
  }
  return {title: document.title,
          heading: document.querySelector(`h1 .${lang}`).textContent,
          patch_heading: section ? [...section.querySelectorAll("h2 span")]
              .filter(shown).map((s) => s.innerText).join("") : "",
          patch: section && shown(section) ? [...section.querySelectorAll(
              "pre span")].map((s) => s.textContent) : [],
          files};
})()"""


class RefusalTest(unittest.TestCase):
    """On a copy of the checkout, where nothing was ever built."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.top = os.path.join(self.folder.name, "clone")
        copy_of_clone(self.top)
        self.tool = os.path.join(self.top, "tools", "where-records-live")

    def tearDown(self):
        self.folder.cleanup()

    def test_an_unknown_name_is_refused_before_anything_is_built(self):
        known = ", ".join(sorted(CATALOGUE))
        for name in ("nosuch", "Five", "five.patch", "../experiments/five",
                     "where/experiments/five.patch", patch_of("five"), "",
                     "five\n"):
            with self.subTest(name=name):
                result = run_tool("--experiment", name, "--json",
                                  os.path.join(self.folder.name, "r.json"),
                                  tool=self.tool)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1,
                                 result.stderr)
                if name:
                    self.assertIn(f"the experiments are: {known}",
                                  result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.top,
                                                             "build")))
                self.assertEqual(os.listdir(self.folder.name), ["clone"])

    def test_a_patch_that_no_longer_applies_is_refused_leaving_nothing(self):
        # The learner has changed the line that the experiment changes.
        source = os.path.join(self.top, "escape", "reference_transfer.cpp")
        with open(source, encoding="utf-8") as f:
            text = f.read()
        edited = text.replace("i < 3", "i < 4")
        self.assertNotEqual(edited, text)
        with open(source, "w", encoding="utf-8") as f:
            f.write(edited)
        before = snapshot(self.top)
        outputs = os.path.join(self.folder.name, "outputs")
        os.mkdir(outputs)
        result, seen, _ = report("five", outputs, tool=self.tool)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
        self.assertRegex(result.stderr,
                         r"^where-records-live: the experiment five does "
                         r"not apply to escape/")
        self.assertEqual(os.listdir(outputs), [])
        self.assertEqual(snapshot(self.top), before)
        # Nothing made under the build folder but the lock the runs share.
        made = [os.path.relpath(os.path.join(folder, name), self.top)
                for folder, _, names in os.walk(os.path.join(self.top,
                                                             "build"))
                for name in names]
        self.assertEqual(made, ["build/where-records-live/lock"])


class InterruptTest(unittest.TestCase):
    def setUp(self):
        interrupt.TOOL, interrupt.WINDOWS = learners_tool(), WINDOWS

    def test_ctrl_c_while_copying_or_building_ends_the_run_whole(self):
        # git apply takes a moment: a git that takes long lets the signal
        # land while the copy is made.
        with tempfile.TemporaryDirectory() as slow:
            real = shutil.which("git")
            with open(os.path.join(slow, "git"), "w") as f:
                f.write(f'#!/bin/sh\nsleep 600\nexec "{real}" "$@"\n')
            os.chmod(os.path.join(slow, "git"), 0o755)
            slow_git = dict(os.environ,
                            PATH=slow + os.pathsep + os.environ["PATH"])
            for phase, word, env in (
                    ("copy", r"git apply", slow_git),
                    ("build", interrupt.PHASES["build"].pattern, None)):
                with self.subTest(phase=phase):
                    self.interrupt_and_run_again(phase, re.compile(word), env)

    def interrupt_and_run_again(self, phase, word, env):
        # A build to make again: its folders are removed.
        for folder in self.experiment_folders("five"):
            shutil.rmtree(folder)
        interrupt.PHASES[f"experiment {phase}"] = word
        status, err, run = interrupt.InterruptTest.interrupt_at(
            self, f"experiment {phase}", signal.SIGINT, True,
            "--experiment", "five", env=env)
        self.assertEqual(status, 128 + signal.SIGINT, err)
        self.assertEqual(err.splitlines(), ["where-records-live: interrupted"])
        interrupt.InterruptTest.assert_nothing_left(self, run)
        # The run's own folder, with the copy being made, is gone.
        self.assertFalse(os.path.exists(os.path.join(
            learner(), "build", "where-records-live", "run")))
        with tempfile.TemporaryDirectory() as folder:
            result, seen, _ = report("five", folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            five_records_four_growths(self, seen)

    def experiment_folders(self, name):
        top = os.path.join(learner(), "build", "where-records-live")
        return [os.path.join(top, f) for f in os.listdir(top)
                if re.fullmatch(rf".*-{re.escape(name)}-[0-9a-f]+", f)] \
            if os.path.isdir(top) else []

    def test_an_experiment_and_the_program_as_it_is_at_once(self):
        with tempfile.TemporaryDirectory() as folder:
            runs = {}
            for name in ("five", None):
                path = os.path.join(folder, f"{name}.json")
                args = ["--json", path] + (["--experiment", name] if name
                                           else [])
                runs[name] = (interrupt.start(*args), path)
            for name, (process, path) in runs.items():
                out, err = process.communicate(timeout=900)
                with self.subTest(experiment=name):
                    self.assertEqual(process.returncode, 0, out + err)
                    with open(path) as f:
                        seen = json.load(f)
                    self.assertEqual(lines_written(seen)[2],
                                     "全局切片存储：5个Person" if name
                                     else SHIPPED_LINES[2])
                    self.assertEqual("experiment" in seen, bool(name))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    if sys.argv[1:2] == ["--windows"]:
        WINDOWS = bool(sys.argv.pop(1))
    unittest.main(verbosity=2)
