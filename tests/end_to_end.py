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
    @classmethod
    def setUpClass(cls):
        if EMULATOR:
            # Wine starts its helper processes with the first program of a
            # session, and they keep the program's output open until the
            # session ends. Kept up for the whole class, they start once,
            # before any run that is checked, timed or traced. A server that
            # a run just before left lingering refuses -p, so wait for it to
            # end.
            subprocess.run(["wineserver", "-w"], check=True)
            subprocess.run(["wineserver", "-p"], check=True)
            # Cleanups run last first: the server is killed, then waited for,
            # so the next test's Wine starts a session of its own.
            cls.addClassCleanup(subprocess.run, ["wineserver", "-w"])
            cls.addClassCleanup(subprocess.run, ["wineserver", "-k"])
            subprocess.run(command_for(PROGRAM), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)

    def assert_quiet_success(self, result):
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def assert_report(self, result, arrived=None):
        """The exact report, on its own: a mismatch shows the status and the
        error output beside the bytes that arrived."""
        arrived = result.stdout if arrived is None else arrived
        self.assertEqual((arrived, result.stderr, result.returncode),
                         (expected_report(), b"", 0))


class ReportTest(ProgramTestCase):
    def test_pipe_and_file_get_the_exact_report(self):
        for name in ("pipe", "file"):
            with self.subTest(name), tempfile.TemporaryFile() as out:
                if name == "pipe":
                    result = run()
                    arrived = result.stdout
                else:
                    result = run(stdout=out)
                    out.seek(0)
                    arrived = out.read()
                self.assert_report(result, arrived)

    def test_arguments_and_input_are_ignored(self):
        cases = [
            ["--help"],
            ["-v", "extra", "arguments"],
            [""],
            ["引用传递"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assert_report(run(args, input=b"ignored\n"))

    def test_report_matches_the_line_sizes(self):
        lines = expected_report().split(b"\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual([len(line) + 1 for line in lines[:-1]], LINE_SIZES)
        self.assertNotIn(b"\r", expected_report())


class FailedOutputTest(ProgramTestCase):
    """Output that takes no writes costs the lines, never the run: the program
    exits 0 quietly, and every stage still tries its line, once. A trace
    shows the tries: strace for the native program, Wine's relay log for the
    Windows one."""

    def test_every_stage_runs_whatever_the_output_refuses(self):
        def close_stdout():
            os.close(1)

        with tempfile.NamedTemporaryFile() as f, \
                open(f.name, "rb") as read_only, \
                full_nonblocking_pipe() as full_pipe, \
                broken_pipe() as pipe, open("/dev/full", "wb") as full:
            # (name, how to run it, how to trace it, the error of each write,
            #  whether Windows has it too)
            cases = [
                ("closed", dict(stdout=None, preexec_fn=close_stdout),
                 dict(stdout=None, close_stdout=True), "EBADF", True),
                # The child starts with SIGPIPE at its default, so only the
                # program itself can keep it from dying on the first write.
                ("broken pipe", dict(stdout=pipe), dict(stdout=pipe),
                 "EPIPE", True),
                ("full disk", dict(stdout=full), dict(stdout=full), "ENOSPC",
                 True),
                ("read-only descriptor", dict(stdout=read_only),
                 dict(stdout=read_only), "EBADF", False),
                ("full non-blocking pipe", dict(stdout=full_pipe),
                 dict(stdout=full_pipe), "EAGAIN", False),
                ("file-size limit 0",
                 dict(stdout=f, preexec_fn=file_size_limit(0)),
                 dict(stdout=f, fsize=0), "EFBIG", False),
            ]
            for name, how, traced, error, on_windows in cases:
                if EMULATOR and not on_windows:
                    continue
                with self.subTest(name):
                    self.assert_quiet_success(run(**how))
                    if EMULATOR:
                        tries = wine_write_tries(**how)
                        self.assertEqual(len(tries), len(LINE_SIZES), tries)
                        for size, writes in zip(LINE_SIZES, tries):
                            self.assertTrue(all(
                                call == (size, False) for call in writes),
                                tries)
                    else:
                        writes = traced_writes(self, **traced)
                        assert_writes(self, writes, [error] * 3)


class OutOfMemoryTest(ProgramTestCase):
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


WRITE = re.compile(r"write\(1, .*, (\d+)\) = (-?\d+)(?: (\w+))?")


def traced_writes(test, stdout, close_stdout=False, fsize=None, inject=()):
    """The native program's writes to standard output, as strace saw them;
    the run itself must be a quiet success."""
    # The shell closes the program's stdout itself, so that strace's own
    # trace file cannot take over descriptor 1; prlimit caps the file
    # size for the program alone, not for strace's trace.
    program = ["sh", "-c", 'exec "$0" >&-' if close_stdout else 'exec "$0"',
               PROGRAM]
    if fsize is not None:
        program = ["prlimit", f"--fsize={fsize}", "--"] + program
    # LeakSanitizer cannot work under a tracer; the untraced runs check for
    # leaks.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    with tempfile.NamedTemporaryFile("r") as trace:
        result = subprocess.run(
            ["strace", "-qq", "-e", "trace=write", "-e", "signal=none",
             "-o", trace.name] + [f"-einject={i}" for i in inject] +
            program, stdin=subprocess.DEVNULL, stdout=stdout,
            stderr=subprocess.PIPE, timeout=60, env=env)
        test.assert_quiet_success(result)
        return [line.strip() for line in trace if line.strip()]


def assert_writes(test, writes, results):
    """Exactly one write per line, each of the whole line, with the given
    results: a byte count or an error name."""
    seen = []
    for call in writes:
        # Drop strace's "(error text)" and "(INJECTED)" remarks.
        match = WRITE.fullmatch(call.split(" (")[0])
        test.assertIsNotNone(match, call)
        size, value, error = match.groups()
        seen.append((int(size), error or int(value)))
    test.assertEqual(seen, list(zip(LINE_SIZES, results)), writes)


def program_image(path):
    """Where the .exe asks to be loaded: its PE image base and size."""
    with open(path, "rb") as f:
        data = f.read(4096)
    optional = int.from_bytes(data[0x3c:0x40], "little") + 24
    return (int.from_bytes(data[optional + 24:optional + 32], "little"),
            int.from_bytes(data[optional + 56:optional + 60], "little"))


def wine_write_tries(**how):
    """What the Windows program did for each line, from Wine's relay log:
    one list per asking for its standard output handle, of the WriteFile
    calls that followed, as (bytes asked for, whether it succeeded). Only
    calls from the program's own code count: not its C runtime's, nor those
    of the helper processes Wine starts beside it (whose images may sit at
    the same address), told apart by their process ids."""
    base, size = program_image(PROGRAM)
    env = dict(os.environ, WINEDEBUG="-all,+pid,+relay")
    result = subprocess.run(command_for(PROGRAM), stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env, timeout=120,
                            **how)
    program, tries, asked = None, [], None
    for line in result.stderr.decode(errors="replace").splitlines():
        call = re.match(r"(\w+):\w+:Call KERNEL32\.(\w+)\((.*)\) "
                        r"ret=(\w+)$", line)
        if call and base <= int(call[4], 16) < base + size:
            process, function, arguments = call[1], call[2], call[3]
            if function == "GetStdHandle" and arguments == "fffffff5":
                program = program or process
                if process == program:
                    tries.append([])
            elif function == "WriteFile" and process == program:
                asked = int(arguments.split(",")[2], 16)
            continue
        done = re.match(r"(\w+):\w+:Ret  KERNEL32\.WriteFile\(\) "
                        r"retval=(\w+)", line)
        if done and done[1] == program and asked is not None:
            tries[-1].append((asked, int(done[2], 16) != 0))
            asked = None
    return tries


class WriteCallsTest(ProgramTestCase):
    """Each line leaves in one write, and a failed or short write costs only
    that line: it is not retried and stops no stage."""

    def traced_writes(self, stdout, **how):
        return traced_writes(self, stdout, **how)

    def assert_writes(self, writes, results):
        assert_writes(self, writes, results)

    def test_one_write_per_line(self):
        with tempfile.TemporaryFile() as out:
            writes = self.traced_writes(out)
        self.assert_writes(writes, LINE_SIZES)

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
