"""Starts the Windows program, under Wine, with every kind of handle that a
parent process can give it as standard output (tests/handle_launcher.cpp
makes each one) and checks what arrived: a console gets the text, files and
pipes the UTF-8 bytes, whether opened for synchronous or overlapped I/O, and
a handle that takes no writes costs only the lines. Every run exits with
status 0.

The console kinds run the launcher in a real Wine console: a tmux pane gives
Wine a terminal. Usage: output_handles.py WINE LAUNCHER.exe PROGRAM.exe REPORT
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

WINE = LAUNCHER = PROGRAM = REPORT = None


def launch(kind, folder):
    result = subprocess.run([WINE, LAUNCHER, kind, PROGRAM, folder],
                            stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"the launcher failed for {kind}: "
                             + result.stderr.decode(errors="replace"))


def launch_in_console(kind, folder):
    if not shutil.which("tmux"):
        raise AssertionError("tmux not found: install Debian's tmux package")
    done = os.path.join(folder, "done")
    # A server of its own for each case: one that is still shutting down
    # must not be asked for the next session.
    tmux = ["tmux", "-L", f"output_handles_{os.getpid()}_{kind}", "-f",
            "/dev/null"]
    script = (f"{shlex.quote(WINE)} {shlex.quote(LAUNCHER)} {kind} "
              f"{shlex.quote(PROGRAM)} {shlex.quote(folder)} "
              f"2>{shlex.quote(folder)}/errors; touch {shlex.quote(done)}; "
              "sleep 600")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    started = subprocess.run(
        tmux + ["new-session", "-d", "-s", "launcher", "-x", "160", "-y",
                "20", "sh", "-c", script], env=env, capture_output=True,
        text=True)
    if started.returncode != 0:
        raise AssertionError(f"tmux could not start for {kind}: "
                             + started.stderr)
    try:
        deadline = time.monotonic() + 120
        while not os.path.exists(done) and time.monotonic() < deadline:
            time.sleep(0.1)
    finally:
        subprocess.run(tmux + ["kill-server"], env=env, capture_output=True)
    if not os.path.exists(os.path.join(folder, "answer")):
        with open(os.path.join(folder, "errors"), errors="replace") as f:
            raise AssertionError(f"the launcher failed for {kind}: "
                                 + f.read())


def arrived_with(kind, console=False):
    """The program's exit status, what arrived on its standard output and
    what it wrote to its standard error."""
    with tempfile.TemporaryDirectory() as folder:
        (launch_in_console if console else launch)(kind, folder)
        with open(os.path.join(folder, "answer"), "rb") as f:
            status, _, arrived = f.read().partition(b"\n")
        with open(os.path.join(folder, "errors-of-program"), "rb") as f:
            errors = f.read()
    return status.decode(), arrived, errors


class OutputHandleTest(unittest.TestCase):
    def setUp(self):
        with open(REPORT, "rb") as f:
            self.report = f.read()

    def test_files_pipes_and_dead_handles(self):
        kept = b"kept\n"
        # (kind of standard output, what must arrive). NUL, an invalid and a
        # closed handle keep nothing to read back (None); for every kind the
        # lines must not turn up on standard error instead.
        cases = [
            ("file", kept + self.report),
            ("file-overlapped", kept + self.report),
            ("file-append", kept + self.report),
            ("file-append-overlapped", kept + self.report),
            ("file-read-only", kept),
            ("pipe", self.report),
            ("pipe-overlapped", self.report),
            ("nul", None),
            ("invalid", None),
            ("closed", None),
        ]
        for kind, expected in cases:
            with self.subTest(kind):
                status, arrived, errors = arrived_with(kind)
                self.assertEqual(status, "exit 0")
                if expected is not None:
                    self.assertEqual(arrived, expected)
                self.assertEqual(errors, b"")

    def test_consoles(self):
        # A console shows the text itself, not its UTF-8 bytes read as some
        # code page; one opened for reading only takes no writes.
        cases = [
            ("console", self.report),
            ("console-write-only", self.report),
            ("console-read-only", b"\n\n\n"),
        ]
        for kind, expected in cases:
            with self.subTest(kind):
                status, arrived, errors = arrived_with(kind, console=True)
                self.assertEqual(status, "exit 0")
                self.assertEqual(arrived, expected)
                self.assertEqual(errors, b"")


if __name__ == "__main__":
    WINE, LAUNCHER, PROGRAM, REPORT = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
