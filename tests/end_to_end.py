"""Runs the built program as a user would and checks its exact output.

The program to run comes from the environment: PROGRAM is its path and
EMULATOR, when set, the program that runs it (Wine for the Windows build).
REPORT is the fixture holding the expected bytes.
"""

import contextlib
import os
import re
import resource
import subprocess
import tempfile
import unittest

PROGRAM = os.environ["PROGRAM"]
EMULATOR = os.environ.get("EMULATOR", "")
REPORT = os.environ["REPORT"]


def command_for(program):
    return ([EMULATOR] if EMULATOR else []) + [program]


COMMAND = command_for(PROGRAM)
FAILING_ALLOCATION_COMMAND = command_for(
    os.environ["FAILING_ALLOCATION_PROGRAM"])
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


def file_size_limit(limit):
    """A preexec_fn that caps the size of any file the child writes."""
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@contextlib.contextmanager
def full_nonblocking_pipe():
    """A non-blocking pipe's write end with no room left: writes fail with
    EAGAIN instead of waiting for a reader."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        with contextlib.suppress(BlockingIOError):
            while True:
                os.write(write_end, b"x" * 65536)
        yield write_end
    finally:
        os.close(read_end)
        os.close(write_end)


def run(args=(), stdout=subprocess.PIPE, command=COMMAND, **kwargs):
    if "input" not in kwargs:
        kwargs["stdin"] = subprocess.DEVNULL
    return subprocess.run(command + list(args), stdout=stdout,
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


class OutOfMemoryTest(unittest.TestCase):
    """Running out of dynamic storage anywhere in a run ends the process with
    the C++ runtime's fatal error, never with a quiet success; the lines
    written before it stay whole."""

    MAX_ALLOCATIONS = 1000

    def test_each_failed_allocation_ends_the_run_naming_memory(self):
        report = expected_report()
        lines = report.splitlines(keepends=True)
        whole_line_prefixes = {b"".join(lines[:n]) for n in range(4)}
        # The runtime throws std::bad_alloc; or, when memory was refused from
        # start-up on, it has no room even for that exception.
        cases = [("std::bad_alloc thrown", {}),
                 ("no room to throw", {"FAIL_ALLOCATION_NO_ROOM_TO_THROW": "1"})]
        for name, extra in cases:
            reports_left = set()
            for number in range(1, self.MAX_ALLOCATIONS + 1):
                env = dict(os.environ, FAIL_ALLOCATION=str(number), **extra)
                result = run(command=FAILING_ALLOCATION_COMMAND, env=env)
                if result.returncode == 0 and result.stdout == report:
                    break
                with self.subTest(name, failing_allocation=number):
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(b"std::bad_alloc", result.stderr)
                    self.assertIn(result.stdout, whole_line_prefixes)
                    reports_left.add(result.stdout)
            else:
                self.fail(f"{name}: no run succeeded within "
                          f"{self.MAX_ALLOCATIONS} allocations")
            # Failures in the second and third stages were among them.
            with self.subTest(name):
                self.assertIn(b"".join(lines[:1]), reports_left)
                self.assertIn(b"".join(lines[:2]), reports_left)


class PosixOutputTest(ProgramTestCase):
    """Ways a POSIX system refuses or cuts short a write to standard output.
    Only the lines that could not be written are lost."""

    def test_every_stage_runs_whatever_the_output_refuses(self):
        report = expected_report()
        kept = b"kept\n"
        # (name, bytes in the file before, file-size limit,
        #  bytes in the file after)
        cases = [
            ("file-size limit 0", b"", 0, b""),
            ("file-size limit crossed mid-line on append", kept,
             len(kept) + LINE_SIZES[0] + 10,
             kept + report[:LINE_SIZES[0] + 10]),
            ("file-size limit at a line end", b"", LINE_SIZES[0],
             report[:LINE_SIZES[0]]),
        ]
        for name, before, limit, after in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "out")
                with open(path, "wb") as f:
                    f.write(before)
                with open(path, "ab") as out:
                    result = run(stdout=out,
                                 preexec_fn=file_size_limit(limit))
                self.assert_quiet_success(result)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), after)

    def test_descriptor_that_takes_no_writes(self):
        with tempfile.NamedTemporaryFile() as f, \
                open(f.name, "rb") as read_only, \
                full_nonblocking_pipe() as full_pipe:
            cases = [("read-only descriptor", read_only),
                     ("full non-blocking pipe", full_pipe)]
            for name, stdout in cases:
                with self.subTest(name):
                    self.assert_quiet_success(run(stdout=stdout))


class WriteCallsTest(ProgramTestCase):
    """Each line leaves in one write, and a failed or short write costs only
    that line: it is not retried and stops no stage."""

    WRITE = re.compile(r"write\(1, .*, (\d+)\) = (-?\d+)(?: (\w+))?")

    def traced_writes(self, stdout, close_stdout=False, fsize=None,
                      inject=()):
        # The shell closes the program's stdout itself, so that strace's own
        # trace file cannot take over descriptor 1; prlimit caps the file
        # size for the program alone, not for strace's trace.
        program = ["sh", "-c", 'exec "$0" >&-' if close_stdout else 'exec "$0"',
                   PROGRAM]
        if fsize is not None:
            program = ["prlimit", f"--fsize={fsize}", "--"] + program
        with tempfile.NamedTemporaryFile("r") as trace:
            result = subprocess.run(
                ["strace", "-qq", "-e", "trace=write", "-e", "signal=none",
                 "-o", trace.name] + [f"-einject={i}" for i in inject] +
                program, stdin=subprocess.DEVNULL, stdout=stdout,
                stderr=subprocess.PIPE, timeout=60)
            self.assert_quiet_success(result)
            return [line.strip() for line in trace if line.strip()]

    def assert_writes(self, writes, results):
        """Exactly one write per line, each of the whole line, with the given
        results: a byte count or an error name."""
        seen = []
        for call in writes:
            # Drop strace's "(error text)" and "(INJECTED)" remarks.
            match = self.WRITE.fullmatch(call.split(" (")[0])
            self.assertIsNotNone(match, call)
            size, value, error = match.groups()
            seen.append((int(size), error or int(value)))
        self.assertEqual(seen, list(zip(LINE_SIZES, results)), writes)

    def test_one_write_per_line(self):
        with tempfile.TemporaryFile() as out:
            writes = self.traced_writes(out)
        self.assert_writes(writes, LINE_SIZES)

    def test_every_stage_runs_when_writes_fail(self):
        with broken_pipe() as pipe, open("/dev/full", "wb") as full, \
                tempfile.TemporaryFile() as file:
            cases = [
                ("closed", dict(stdout=None, close_stdout=True), "EBADF"),
                ("broken pipe", dict(stdout=pipe), "EPIPE"),
                ("full disk", dict(stdout=full), "ENOSPC"),
                ("file-size limit 0", dict(stdout=file, fsize=0), "EFBIG"),
            ]
            for name, how, error in cases:
                with self.subTest(name):
                    writes = self.traced_writes(**how)
                    self.assert_writes(writes, [error] * 3)

    def test_failed_or_short_write_costs_only_its_line(self):
        report = expected_report()
        line1, line2 = LINE_SIZES[0], LINE_SIZES[1]
        # (name, how, write results, bytes that arrive)
        cases = [
            ("second write fails", dict(inject=["write:error=EIO:when=2"]),
             [line1, "EIO", LINE_SIZES[2]],
             report[:line1] + report[line1 + line2:]),
            ("second write cut short", dict(fsize=line1 + 10),
             [line1, 10, "EFBIG"], report[:line1 + 10]),
        ]
        for name, how, results, arrived in cases:
            with self.subTest(name), tempfile.TemporaryFile() as out:
                writes = self.traced_writes(out, **how)
                self.assert_writes(writes, results)
                out.seek(0)
                self.assertEqual(out.read(), arrived)


if __name__ == "__main__":
    unittest.main(verbosity=2)
