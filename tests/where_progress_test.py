"""How tools/where-records-live behaves on a long run: on a terminal it
shows the phase and how far the run has got every few seconds, through a
pipe it shows nothing of it, and a run past --most-stops ends cleanly, in
one line that says how far it got and names the flag, with nothing
written.

Usage: where_progress_test.py TOOL
"""

import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

from where_records_growth_test import LOOP, copy_tree

TOOL = None
# Long enough that the run's own count stands for seconds, so the terminal
# is sure to be shown it: a short run may end before the first poll.
PUSHES = 200


def on_a_terminal(tool, *args):
    """The tool's exit status and what it wrote to a pseudo-terminal that
    is its standard error (its standard output goes to a pipe)."""
    leader, follower = pty.openpty()
    run = subprocess.Popen([tool, *args], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    seen = b""
    deadline = time.monotonic() + 900
    while time.monotonic() < deadline:
        ready, _, _ = select.select([leader], [], [], 1)
        if ready:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        elif run.poll() is not None:
            break
    run.stdout.read()
    run.stdout.close()
    status = run.wait(timeout=60)
    os.close(leader)
    return status, seen.decode("utf-8", "replace")


class ProgressTest(unittest.TestCase):
    def test_a_terminal_is_shown_the_phase_and_the_count(self):
        with tempfile.TemporaryDirectory() as folder:
            tree = os.path.join(folder, "tree")
            copy_tree(os.path.dirname(os.path.dirname(TOOL)), tree)
            source = os.path.join(tree, "escape", "reference_transfer.cpp")
            with open(source, encoding="utf-8") as f:
                text = f.read()
            self.assertIn(LOOP, text, "make the long run another way")
            with open(source, "w", encoding="utf-8") as f:
                f.write(text.replace(LOOP, LOOP.replace("< 3",
                                                        f"< {PUSHES}")))
            status, seen = on_a_terminal(
                os.path.join(tree, "tools", "where-records-live"))
        self.assertEqual(status, 0, seen)
        # The builds may be made already; the run itself always is.
        self.assertRegex(seen, r"where-records-live: running: \d+ "
                               r"allocations so far")
        # The last progress line is cleared once the run ends.
        self.assertTrue(seen.rstrip("\r\n").endswith("\x1b[K"), seen[-200:])

    def test_a_pipe_is_shown_none_of_it(self):
        run = subprocess.run([TOOL], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=900)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("building", run.stderr)
        self.assertNotIn("\x1b[K", run.stderr)

    def test_a_run_past_its_stops_ends_in_one_line_naming_the_flag(self):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "report.json")
            page = os.path.join(folder, "report.html")
            run = subprocess.run(
                [TOOL, "--most-stops", "5", "--json", out, "--html", page],
                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                timeout=900)
            self.assertEqual(run.returncode, 1, run.stderr)
            lines = run.stderr.splitlines()
            self.assertEqual(len(lines), 1, run.stderr)
            self.assertRegex(lines[0], r"^where-records-live: the run passed "
                             r"5 debugger stops \(\d+ allocations so far.*\), "
                             r"and was ended there; --most-stops N raises "
                             r"the limit$")
            self.assertEqual(os.listdir(folder), [])

    def test_the_limit_is_a_positive_number(self):
        for given in ("0", "-3", "many", ""):
            with self.subTest(given=given):
                run = subprocess.run([TOOL, "--most-stops", given],
                                     stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("usage:", run.stderr)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
