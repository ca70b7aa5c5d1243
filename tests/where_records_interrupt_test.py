"""What surrounds the placement report's answer: tools/where-records-live
interrupted at each phase by each signal a user sends (Ctrl-C, SIGTERM, a
closed terminal, SIGKILL) ends at once with "interrupted" and leaves nothing
of its own running or listening, and the next run passes; two runs at once
both pass; the build asked for (compiler, flags) is the build reported; and
output file names are checked before any build and written as given.

Usage: where_records_interrupt_test.py TOOL [--windows]
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
WINDOWS = False
DEBUG_SERVERS = re.compile(r"gdbserver|winedbg|wineserver", re.IGNORECASE)
OUR_COMMANDS = re.compile(r"where[-_]records|where/|gdbserver")

# A process of each phase, by a word of its command line. The phase is held
# still (SIGSTOP) once it is found, so that the signal lands inside it.
PHASES = {
    "start": re.compile(r"report\.py --check-outputs"),
    "build": re.compile(r"cmake --build"),
    "prefix": re.compile(r"wineboot"),
    "debug server start": re.compile(r"gdbserver\.exe"),
    "collection": re.compile(r"gdb -batch"),
    "report": re.compile(r"report\.py (?!--check-outputs)"),
}
LINUX_PHASES = ["start", "build", "collection", "report"]
# The prefix rows come last, so that the run after the table must make the
# prefix anew.
WINDOWS_PHASES = ["start", "build", "debug server start", "collection", "report",
                  "prefix"]
SIGNALS = [  # name, signal, sent to the whole process group
    ("Ctrl-C", signal.SIGINT, True),
    ("SIGTERM", signal.SIGTERM, False),
    ("closed terminal", signal.SIGHUP, True),
]


def clone():
    return os.path.dirname(os.path.dirname(os.path.abspath(TOOL)))


def tool_args():
    return ["--windows"] if WINDOWS else []


def start(*args, env=None):
    """The tool as a job of a terminal: a process group of its own."""
    return subprocess.Popen([TOOL, *tool_args(), *args], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def run(*args, env=None):
    process = start(*args, env=env)
    out, err = process.communicate(timeout=900)
    return process.returncode, out, err


def read(path, binary=False):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    return data if binary else data.decode(errors="replace")


def processes():
    """pid -> (parent pid, command line, start time) of every live
    process."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        stat = read(f"/proc/{pid}/stat")
        cmdline = read(f"/proc/{pid}/cmdline")
        if stat is None or cmdline is None:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if fields[0] != "Z":
            found[int(pid)] = (int(fields[1]), cmdline.replace("\0", " "),
                               int(fields[19]))
    return found


def descendants(root, table):
    found, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        children = [p for p, (pp, _, _) in table.items() if pp == parent]
        found += children
        frontier += children
    return found


def ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        stat = read(f"/proc/{pid}/stat")
        if stat is None:
            break
        pid = int(stat.rsplit(")", 1)[1].split()[1])
    return pids


def start_time(pid):
    return int(read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[19])


def ours_still_running(namespaces, since):
    """Processes left of the tool (started at or after since): in a PID
    namespace it made, running one of its scripts or builds, or with this
    clone's Wine prefix or build folder in their environment."""
    top = clone()
    marks = {top.encode(), os.path.realpath(top).encode()}
    mine = ancestors()
    left = []
    for pid, (_, cmdline, started) in processes().items():
        if pid in mine or started < since:
            continue
        try:
            namespace = os.readlink(f"/proc/{pid}/ns/pid")
            cwd = os.readlink(f"/proc/{pid}/cwd").encode()
        except OSError:
            continue
        environ = read(f"/proc/{pid}/environ", binary=True) or b""
        in_clone = any(cwd == m or cwd.startswith(m + b"/") for m in marks)
        if (namespace in namespaces
                or (in_clone and OUR_COMMANDS.search(cmdline))
                or any(m + b"/build/where-records-live" in environ
                       for m in marks)):
            left.append(f"{pid}: {cmdline}")
    return left


def debug_listeners():
    listening = subprocess.run(["ss", "-ltnupH"], capture_output=True,
                               text=True, check=True).stdout
    return [line for line in listening.splitlines()
            if DEBUG_SERVERS.search(line)]


class InterruptTest(unittest.TestCase):
    def interrupt_at(self, phase, sig, to_group, *args, env=None):
        """Starts a run (with args, in env), holds it in phase, sends sig;
        returns the run's status, its standard error and the PID namespaces
        it used."""
        process = start(*args, env=env)
        since = start_time(process.pid)
        word = PHASES[phase]
        namespaces, held = set(), None
        own_namespace = os.readlink("/proc/self/ns/pid")
        deadline = time.monotonic() + 600
        while held is None:
            if process.poll() is not None:
                self.fail(f"the run ended before its {phase}: "
                          + process.stderr.read())
            self.assertLess(time.monotonic(), deadline, f"no {phase} seen")
            table = processes()
            for pid in descendants(process.pid, table):
                try:
                    namespace = os.readlink(f"/proc/{pid}/ns/pid")
                except OSError:
                    continue
                if namespace != own_namespace:
                    namespaces.add(namespace)
                if held is None and word.search(table[pid][1]):
                    os.kill(pid, signal.SIGSTOP)
                    held = pid
            time.sleep(0.02)
        if to_group:
            os.killpg(process.pid, sig)
        else:
            os.kill(process.pid, sig)
        try:
            _, err = process.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            self.fail(f"still running 30 s after {sig.name} in its {phase}")
        return process.returncode, err, (namespaces, since)

    def assert_nothing_left(self, run):
        # A process killed a moment ago may take that moment to be reaped.
        for _ in range(50):
            left = ours_still_running(*run)
            if not left:
                break
            time.sleep(0.1)
        self.assertEqual(left, [])
        self.assertEqual(debug_listeners(), [])

    def test_each_signal_at_each_phase_ends_the_whole_run(self):
        phases = WINDOWS_PHASES if WINDOWS else LINUX_PHASES
        prefix = os.path.join(clone(), "build", "where-records-live",
                              "wineprefix")
        for phase in phases:
            for name, sig, to_group in SIGNALS:
                with self.subTest(phase=phase, signal=name):
                    if phase == "prefix":
                        subprocess.run(["rm", "-rf", prefix], check=True)
                    status, err, seen = self.interrupt_at(
                        phase, sig, to_group)
                    self.assertEqual(status, 128 + sig, err)
                    self.assertEqual(err.splitlines(),
                                     ["where-records-live: interrupted"])
                    self.assert_nothing_left(seen)
        status, out, err = run()
        self.assertEqual(status, 0, out + err)

    def test_the_next_run_passes_after_sigkill(self):
        # SIGKILL cannot be caught: what the tool started must end with it
        # all the same, and what it left half made must not stop the next.
        status, _, seen = self.interrupt_at("collection", signal.SIGKILL,
                                            False)
        self.assertEqual(status, -signal.SIGKILL)
        self.assert_nothing_left(seen)
        status, out, err = run()
        self.assertEqual(status, 0, out + err)

    def test_two_runs_at_once_both_pass(self):
        first = start()
        time.sleep(0.5)
        second = start()
        results = [p.communicate(timeout=900) for p in (first, second)]
        for process, (out, err) in zip((first, second), results):
            with self.subTest(pid=process.pid):
                self.assertEqual(process.returncode, 0, out + err)
                self.assertIn("The program exited with status 0.", out)
        self.assertEqual(debug_listeners(), [])


# Stands in for wine: wineboot fails as Wine at times does; every other
# command goes to the real wine.
FAILING_WINE = """#!/bin/sh
if [ "$1" = wineboot ]; then
  mkdir -p "$WINEPREFIX/drive_c"
  echo "wine: could not load kernel32.dll, status c0000135" >&2
  exit 1
fi
exec %s "$@"
"""


class PrefixTest(unittest.TestCase):
    def test_a_prefix_wine_cannot_make_is_said_and_not_kept(self):
        top = os.path.join(clone(), "build", "where-records-live")
        prefix = os.path.join(top, "wineprefix")
        kept = prefix + ".kept"
        wine = subprocess.run(["sh", "-c", "command -v wine"], check=True,
                              capture_output=True, text=True).stdout.strip()
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "wine"), "w") as f:
                f.write(FAILING_WINE % wine)
            os.chmod(os.path.join(folder, "wine"), 0o755)
            path = folder + os.pathsep + os.environ["PATH"]
            if os.path.isdir(prefix):
                os.rename(prefix, kept)
            try:
                status, out, err = run(env=dict(os.environ, PATH=path))
                self.assertEqual(status, 1, out + err)
                self.assertEqual(err.splitlines(), [
                    "where-records-live: Wine could not make its prefix "
                    "(wineboot ended with status 1: wine: could not load "
                    "kernel32.dll, status c0000135); nothing was kept, and "
                    "the next run tries again"])
                self.assertFalse(os.path.exists(prefix))
                self.assertFalse(os.path.exists(prefix + ".new"))
            finally:
                if os.path.isdir(kept):
                    subprocess.run(["rm", "-rf", prefix], check=True)
                    os.rename(kept, prefix)


class CompilerTest(unittest.TestCase):
    def report_with(self, **settings):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "seen.json")
            status, out, err = run("--json", path,
                                   env=dict(os.environ, **settings))
            self.assertEqual(status, 0, out + err)
            with open(path) as f:
                return json.load(f), out

    def test_the_report_names_the_compiler_asked_for(self):
        for cxx, family in (("g++", "g++"), ("clang++", "clang")):
            with self.subTest(CXX=cxx):
                seen, table = self.report_with(CXX=cxx)
                compiler = seen["compiler"]
                self.assertIn(family, os.path.basename(compiler["path"]))
                # The version line less the name it was called by.
                asked = subprocess.run([cxx, "--version"], check=True,
                                       capture_output=True, text=True)
                self.assertEqual(compiler["version"].split()[1:],
                                 asked.stdout.splitlines()[0].split()[1:])
                self.assertIn(compiler["version"], table)

    def test_a_compiler_that_does_not_exist_is_an_error(self):
        self.report_with(CXX="g++")
        status, out, err = run(env=dict(os.environ, CXX="/nonexistent/c++"))
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertIn("/nonexistent/c++ was not found", err)

    def test_changed_flags_reach_the_build(self):
        # A symbol that only the linker flag defines must be in the program
        # that was reported on, though a build without it was made first.
        self.report_with(CXX="g++")
        seen, _ = self.report_with(
            CXX="g++", LDFLAGS="-Wl,--defsym=where_records_flag=0x1234")
        program = os.path.join(clone(), seen["program"])
        symbols = subprocess.run(["nm", program], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn("where_records_flag", symbols)


class OutputFileTest(unittest.TestCase):
    def test_names_that_cannot_work_are_refused_before_any_build(self):
        # A compiler that does not exist would fail the build: exit 2 shows
        # that the names were refused before it.
        no_build = dict(os.environ, CXX="/nonexistent/c++")
        with tempfile.TemporaryDirectory() as folder, \
                tempfile.TemporaryDirectory() as links:
            same = os.path.join(folder, "same.json")
            dangling = os.path.join(links, "dangling.json")
            os.symlink(os.path.join(folder, "none", "x.json"), dangling)
            cases = [
                ("a folder", ["--json", folder], "is a folder"),
                ("no such folder",
                 ["--json", os.path.join(folder, "none", "x.json")],
                 "is no folder"),
                ("a folder that takes no files", ["--html", "/proc/x.html"],
                 "no file can be made in /proc"),
                ("a link into no such folder", ["--json", dangling],
                 "is no folder"),
                ("one file for both", ["--json", same, "--html", same],
                 "name the same file"),
                ("one file spelled twice",
                 ["--json", same, "--html",
                  os.path.join(folder, ".", "same.json")],
                 "name the same file"),
                ("standard output twice",
                 ["--json", "/dev/stdout", "--html", "/dev/fd/1"],
                 "name the same file"),
            ]
            for name, args, message in cases:
                with self.subTest(name):
                    status, out, err = run(*args, env=no_build)
                    self.assertEqual(status, 2, err)
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn(message, err)
                    self.assertEqual(os.listdir(folder), [])

    def test_special_files_are_written_as_meant(self):
        status, out, err = run("--json", "/dev/stdout")
        self.assertEqual(status, 0, err)
        table, _, written = out.partition("The program exited with status "
                                          "0.\n")
        self.assertIn("Stop 3", table)
        self.assertEqual(json.loads(written)["exit_status"], 0)

        status, out, err = run("--json", "/dev/full")
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(),
                         ["where-records-live: could not write /dev/full: "
                          "No space left on device"])

    def test_a_name_is_used_exactly_as_given(self):
        with tempfile.TemporaryDirectory() as folder:
            name = os.path.join(folder, "seen.json\n")
            kept = os.path.join(folder, "kept.html")
            with open(kept, "w") as f:
                f.write("old")
            os.chmod(kept, 0o600)
            status, _, err = run("--json", name, "--html", kept)
            self.assertEqual(status, 0, err)
            self.assertEqual(sorted(os.listdir(folder)),
                             ["kept.html", "seen.json\n"])
            # A file replaced keeps its mode.
            self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    WINDOWS = sys.argv[1:] == ["--windows"]
    # Compilers and file names are handled the same for both platforms; they
    # are tried on the native one, which reaches them in seconds.
    cases = [InterruptTest, PrefixTest] if WINDOWS else [InterruptTest, CompilerTest,
                                             OutputFileTest]
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(case)
        for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
