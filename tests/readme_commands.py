"""Runs the README's own shell blocks, in README order, on a fresh clone, as a
newcomer would: each block must succeed as written. Both READMEs must hold the
same blocks. A few commands are not run here, each for its reason (SKIPPED).

Usage: readme_commands.py SOURCE_DIR
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
# Commands that are not run from here: the test command is what runs this
# test, the Windows suite runs as a suite of its own, and the full benchmark
# takes minutes of wall time and judges a shared machine (CI runs --quick).
SKIPPED = ("tools/run-tests", "ctest --preset windows", "bench/startup.sh")
# Commands that build the Windows program, run it or package it: left out
# when the machine has no mingw-w64 or Wine (tools/run-tests
# --without-windows), and said so.
NEEDS_WINDOWS = ("windows", "wine", "tools/package")
HAS_WINDOWS = all(shutil.which(tool) for tool in
                  ("x86_64-w64-mingw32-g++-posix", "wine"))
# The lines left out for want of Windows tools: when there are any, a run
# that passes ends with SKIPPED_STATUS, which ctest shows as skipped.
LEFT_OUT = []
SKIPPED_STATUS = 77


def shell_blocks(readme):
    with open(readme, encoding="utf-8") as f:
        return re.findall(r"^```sh\n(.*?)^```", f.read(), re.MULTILINE | re.DOTALL)


class ReadmeCommandsTest(unittest.TestCase):
    def test_both_readmes_give_the_same_commands(self):
        self.assertEqual(shell_blocks(os.path.join(SOURCE, "README.md")),
                         shell_blocks(os.path.join(SOURCE, "README.zh-CN.md")))

    def test_every_block_works_on_a_fresh_clone(self):
        with tempfile.TemporaryDirectory() as folder:
            clone = os.path.join(folder, "reference_transfer")
            subprocess.run(["git", "clone", "--quiet", SOURCE, clone],
                           check=True)
            home = os.path.join(folder, "home")
            os.mkdir(home)
            env = dict(os.environ, HOME=home)
            for key in ("CXX", "WINEPREFIX", "CMAKE_GENERATOR"):
                env.pop(key, None)
            try:
                for number, block in enumerate(
                        shell_blocks(os.path.join(clone, "README.md")), 1):
                    lines = [line for line in block.splitlines()
                             if not any(s in line for s in SKIPPED)]
                    if not HAS_WINDOWS:
                        left_out = [line for line in lines if any(
                            w in line for w in NEEDS_WINDOWS)]
                        for line in left_out:
                            print(f"left out, no mingw-w64 or Wine: {line}",
                                  file=sys.stderr)
                        LEFT_OUT.extend(left_out)
                        lines = [line for line in lines
                                 if line not in left_out]
                    if not lines:
                        continue
                    with self.subTest(block=number, commands=lines):
                        result = subprocess.run(
                            ["bash", "-euo", "pipefail", "-c",
                             "\n".join(lines)],
                            cwd=clone, env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=1800)
                        self.assertEqual(result.returncode, 0,
                                         result.stdout[-3000:]
                                         + result.stderr[-3000:])
            finally:
                # The README's Wine commands leave a wineserver for a while.
                # Not a recursive search: a prefix's dosdevices link to /.
                for prefix in glob.glob(os.path.join(clone, "build", "*",
                                                     "wineprefix")) + \
                        glob.glob(os.path.join(clone, "build", "*", "*",
                                               "wineprefix")):
                    subprocess.run(["wineserver", "-k"], capture_output=True,
                                   env=dict(env, WINEPREFIX=prefix))


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    passed = unittest.main(verbosity=2, exit=False).result.wasSuccessful()
    if passed and LEFT_OUT:
        print(f"skipped: {len(LEFT_OUT)} Windows lines were not run (no "
              "mingw-w64 or Wine)", file=sys.stderr)
        sys.exit(SKIPPED_STATUS)
    sys.exit(0 if passed else 1)
