"""Starts the Windows program, under Wine, with every kind of handle that a
parent process can give it as standard output (tests/handle_launcher.cpp
makes each one) and checks what arrived: files and pipes get the UTF-8
bytes, whether opened for synchronous or overlapped I/O, and a handle that
takes no writes costs only the lines. Every run exits with status 0.
Consoles are tried in console_cp437.py.

Usage: output_handles.py WINE LAUNCHER.exe PROGRAM.exe REPORT
"""

import subprocess
import sys
import tempfile
import unittest

WINE = LAUNCHER = PROGRAM = REPORT = None


def launch(kind):
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run(
            [WINE, LAUNCHER, kind, PROGRAM, folder], stdin=subprocess.DEVNULL,
            capture_output=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"the launcher failed for {kind}: "
                             + result.stderr.decode(errors="replace"))
    status, _, arrived = result.stdout.partition(b"\n")
    return status.decode(), arrived


class OutputHandleTest(unittest.TestCase):
    def test_every_handle_kind_gets_the_report_or_loses_only_lines(self):
        with open(REPORT, "rb") as f:
            report = f.read()
        kept = b"kept\n"
        # (kind of standard output, what must arrive)
        cases = [
            ("file", kept + report),
            ("file-overlapped", kept + report),
            ("file-append", kept + report),
            ("file-append-overlapped", kept + report),
            ("file-read-only", kept),
            ("pipe", report),
            ("pipe-overlapped", report),
            ("nul", b""),
            ("invalid", b""),
            ("closed", b""),
        ]
        for kind, expected in cases:
            with self.subTest(kind):
                status, arrived = launch(kind)
                self.assertEqual(status, "exit 0")
                self.assertEqual(arrived, expected)


if __name__ == "__main__":
    WINE, LAUNCHER, PROGRAM, REPORT = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
