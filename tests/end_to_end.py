"""Runs the built program as a user would and checks its exact output.

The program to run comes from the environment: PROGRAM is its path and
EMULATOR, when set, the program that runs it (Wine for the Windows build).
REPORT is the fixture holding the expected bytes.
"""

import contextlib
import os
import subprocess
import tempfile
import unittest

PROGRAM = os.environ["PROGRAM"]
EMULATOR = os.environ.get("EMULATOR", "")
REPORT = os.environ["REPORT"]
COMMAND = ([EMULATOR] if EMULATOR else []) + [PROGRAM]
LINE_SIZES = [37, 39, 32]


def expected_report():
    with open(REPORT, "rb") as f:
        return f.read()


@contextlib.contextmanager
def broken_pipe():
    """A pipe's write end whose reader is already gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        yield write_end
    finally:
        os.close(write_end)


def run(args=(), stdout=subprocess.PIPE, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    return subprocess.run(COMMAND + list(args), stdout=stdout,
                          stderr=subprocess.PIPE, timeout=120, **kwargs)


class ProgramTestCase(unittest.TestCase):
    def assert_quiet_success(self, result):
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)


class ReportTest(ProgramTestCase):
    def test_pipe_gets_the_exact_report(self):
        result = run()
        self.assertEqual(result.stdout, expected_report())
        self.assert_quiet_success(result)

    def test_file_gets_the_exact_report(self):
        with tempfile.TemporaryFile() as out:
            result = run(stdout=out)
            out.seek(0)
            self.assertEqual(out.read(), expected_report())
        self.assert_quiet_success(result)

    def test_arguments_and_input_are_ignored(self):
        cases = [
            ["--help"],
            ["-v", "extra", "arguments"],
            [""],
            ["引用传递"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(args, input=b"ignored\n")
                self.assertEqual(result.stdout, expected_report())
                self.assert_quiet_success(result)

    def test_report_matches_the_line_sizes(self):
        lines = expected_report().split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual([len(line) + 1 for line in lines[:-1]], LINE_SIZES)
        self.assertNotIn(b"\r", expected_report())


class FailedOutputTest(ProgramTestCase):
    """Output that cannot be written costs the lines, never the run."""

    def test_closed_stdout(self):
        def close_stdout():
            os.close(1)

        self.assert_quiet_success(run(stdout=None, preexec_fn=close_stdout))

    def test_broken_pipe(self):
        # The child starts with SIGPIPE at its default, so only the program
        # itself can keep it from dying on the first write.
        with broken_pipe() as stdout:
            self.assert_quiet_success(run(stdout=stdout))

    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            self.assert_quiet_success(run(stdout=full))


class WriteCallsTest(ProgramTestCase):
    """Each line leaves in one write, and a failed write stops no stage."""

    def traced_writes(self, stdout, close_stdout=False):
        # The shell closes the program's stdout itself, so that strace's own
        # trace file cannot take over descriptor 1.
        program = ["sh", "-c", 'exec "$0" >&-' if close_stdout else 'exec "$0"',
                   PROGRAM]
        with tempfile.NamedTemporaryFile("r") as trace:
            result = subprocess.run(
                ["strace", "-qq", "-e", "trace=write", "-e", "signal=none",
                 "-o", trace.name] + program,
                stdin=subprocess.DEVNULL, stdout=stdout,
                stderr=subprocess.PIPE, timeout=60)
            self.assert_quiet_success(result)
            return [line.strip() for line in trace if line.strip()]

    def assert_three_writes(self, writes, result=None):
        self.assertEqual(len(writes), 3, writes)
        for call, size in zip(writes, LINE_SIZES):
            self.assertTrue(call.startswith("write(1, "), call)
            self.assertTrue(call.endswith(f", {size}) = {result or size}"),
                            call)

    def test_one_write_per_line(self):
        with tempfile.TemporaryFile() as out:
            writes = self.traced_writes(out)
        self.assert_three_writes(writes)

    def test_every_stage_runs_when_writes_fail(self):
        with broken_pipe() as pipe, open("/dev/full", "wb") as full:
            cases = [
                ("closed", None, True, "-1 EBADF (Bad file descriptor)"),
                ("broken pipe", pipe, False, "-1 EPIPE (Broken pipe)"),
                ("full disk", full, False,
                 "-1 ENOSPC (No space left on device)"),
            ]
            for name, stdout, close_stdout, result in cases:
                with self.subTest(name):
                    writes = self.traced_writes(stdout, close_stdout)
                    self.assert_three_writes(writes, result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
