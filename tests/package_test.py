"""Checks what a user installs or downloads: `cmake --install` and the cpack
archive each give the stripped program, which writes the exact report, with
the README and the licence beside it; a native program built statically needs
no shared library; the archive's entries carry the packaging time and fixed
modes, whatever the packager's umask.

Everything comes from the environment: BUILD_DIR, CMAKE, CPACK, OBJDUMP,
PACKAGE (the archive's file name), REPORT, STATIC (ON when the program is
linked fully statically), and EMULATOR when the program runs under one.
"""

import os
import re
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile

BUILD_DIR = os.environ["BUILD_DIR"]
EMULATOR = os.environ.get("EMULATOR", "")
PACKAGE = os.environ["PACKAGE"]
WINDOWS = PACKAGE.endswith(".zip")
PROGRAM = "bin/reference_transfer" + (".exe" if WINDOWS else "")
DOCS = ["share/doc/reference_transfer/" + name
        for name in ("README.md", "README.zh-CN.md", "LICENSE")]
STATIC = os.environ["STATIC"] == "ON" and not WINDOWS
# The time tools/package gives every entry: the commit's.
SOURCE_DATE_EPOCH = 1700000000


def expected_report():
    with open(os.environ["REPORT"], "rb") as f:
        return f.read()


class PackageTest(unittest.TestCase):
    def assert_program_works(self, program):
        result = subprocess.run(([EMULATOR] if EMULATOR else []) + [program],
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=120)
        self.assertEqual(result.stdout, expected_report())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

    def assert_stripped(self, program):
        # GNU objdump says "no symbols" under the heading, LLVM's says nothing.
        listing = subprocess.run([os.environ["OBJDUMP"], "-t", program],
                                 capture_output=True, text=True, check=True)
        self.assertIn("SYMBOL TABLE:", listing.stdout)
        table = listing.stdout.split("SYMBOL TABLE:", 1)[1].splitlines()
        symbols = [line for line in table
                   if line.strip() and line.strip() != "no symbols"]
        self.assertEqual(symbols, [])

    def assert_fully_static(self, program):
        # A dynamic ELF program names its loader (INTERP) and its libraries
        # (NEEDED); a static one neither.
        headers = subprocess.run([os.environ["OBJDUMP"], "-p", program],
                                 capture_output=True, text=True,
                                 check=True).stdout
        dynamic = [line.strip() for line in headers.splitlines()
                   if re.match(r"\s*(INTERP|NEEDED)\s", line)]
        self.assertEqual(dynamic, [], program)

    def assert_entries_normalized(self, entries):
        """entries: (name, is a folder, mode, time) of every entry."""
        for name, folder, mode, when in entries:
            with self.subTest(entry=name):
                self.assertEqual(when, SOURCE_DATE_EPOCH)
                runs = folder or "/bin/" in name
                self.assertEqual(mode, 0o755 if runs else 0o644)

    def test_install_gives_the_program_and_its_documents(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([os.environ["CMAKE"], "--install", BUILD_DIR,
                            "--prefix", prefix, "--strip"], check=True,
                           capture_output=True)
            for name in [PROGRAM] + DOCS:
                self.assertTrue(os.path.isfile(os.path.join(prefix, name)),
                                name)
            self.assert_stripped(os.path.join(prefix, PROGRAM))
            if STATIC:
                self.assert_fully_static(os.path.join(prefix, PROGRAM))
            self.assert_program_works(os.path.join(prefix, PROGRAM))

    def test_archive_holds_exactly_the_stripped_program_and_documents(self):
        top = PACKAGE.removesuffix(".zip").removesuffix(".tar.gz")
        with tempfile.TemporaryDirectory() as out:
            # A packager whose umask lets no one else read what it makes.
            subprocess.run([os.environ["CPACK"], "-B", out], cwd=BUILD_DIR,
                           check=True, capture_output=True,
                           env=dict(os.environ,
                                    SOURCE_DATE_EPOCH=str(SOURCE_DATE_EPOCH)),
                           preexec_fn=lambda: os.umask(0o077))
            archive = os.path.join(out, PACKAGE)
            if WINDOWS:
                with zipfile.ZipFile(archive) as z:
                    files = [i.filename for i in z.infolist()
                             if not i.is_dir()]
                    # A zip keeps local time to two seconds and the Unix mode
                    # in the high bits of the external attributes.
                    entries = [
                        (i.filename, i.is_dir(), (i.external_attr >> 16)
                         & 0o777, int(time.mktime(
                             i.date_time + (0, 0, -1))))
                        for i in z.infolist()]
                    z.extractall(out)
            else:
                with tarfile.open(archive) as t:
                    files = [m.name for m in t.getmembers() if m.isfile()]
                    entries = [(m.name, m.isdir(), m.mode, m.mtime)
                               for m in t.getmembers()]
                    t.extractall(out)
            self.assert_entries_normalized(entries)
            self.assertEqual(sorted(files),
                             sorted(f"{top}/{name}" for name in
                                    [PROGRAM] + DOCS))
            program = os.path.join(out, top, PROGRAM)
            if not WINDOWS:
                self.assertTrue(os.access(program, os.X_OK))
            self.assert_stripped(program)
            if STATIC:
                self.assert_fully_static(program)
            self.assert_program_works(program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
