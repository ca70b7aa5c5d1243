"""Runs the shell blocks of the README and of every document in doc/, in
order, on a fresh clone, as a newcomer would: each block must succeed as
written. Each English document and its Chinese twin must hold the same
commands; comments are each in their own language. A few commands are not run
here, each for its reason (SKIPPED). The README's first screen must tell a
newcomer what the program is, how to run it and what it printed.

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
# test, the Windows suite runs as a suite of its own, and the benchmarks
# take minutes of wall time and judge a shared machine (CI runs --quick).
SKIPPED = ("tools/run-tests", "ctest --preset windows", "bench/startup.sh",
           "bench/edit-to-page.sh", "bench/scale.sh")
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


# What a newcomer reads before scrolling.
FIRST_SCREEN = 40


def shell_blocks(readme):
    with open(readme, encoding="utf-8") as f:
        return re.findall(r"^```sh\n(.*?)^```", f.read(), re.MULTILINE | re.DOTALL)


def documents(source):
    """The English documents whose commands run, README first; each has a
    Chinese twin beside it."""
    docs = sorted(path for path in glob.glob(os.path.join(source, "doc", "*.md"))
                  if not path.endswith(".zh-CN.md"))
    return [os.path.join(source, "README.md")] + docs


def chinese_twin(path):
    return path.removesuffix(".md") + ".zh-CN.md"


def without_comments(block):
    """The block's commands with every shell comment left out: a # that starts
    a word outside quotes, to the end of its line."""
    commands = []
    for line in block.splitlines():
        quote = None
        for index, char in enumerate(line):
            if quote:
                if char == quote:
                    quote = None
            elif char in "'\"":
                quote = char
            elif char == "#" and (index == 0 or line[index - 1].isspace()):
                line = line[:index]
                break
        if line.strip():
            commands.append(line.rstrip())
    return commands


def unquoted(text):
    """text without its `code` spans and its "quoted" English."""
    return re.sub(r"`[^`]*`|\"[^\"]*\"", " ", text)


# How each language's gloss of an output line is told from a bare quote.
GLOSS_WORDS = {
    "README.md": lambda text: len(re.findall(r"[A-Za-z]+", text)) >= 4,
    "README.zh-CN.md":
        lambda text: len(re.findall(r"[\u4e00-\u9fff]", text)) >= 4,
}


class ReadmeCommandsTest(unittest.TestCase):
    def test_both_languages_give_the_same_commands(self):
        for english in documents(SOURCE):
            with self.subTest(document=os.path.relpath(english, SOURCE)):
                self.assertEqual(
                    [without_comments(b) for b in shell_blocks(english)],
                    [without_comments(b)
                     for b in shell_blocks(chinese_twin(english))])

    def test_first_screen_says_what_it_is_how_to_run_it_and_what_it_printed(self):
        with open(os.path.join(SOURCE, "tests", "report.txt"),
                  encoding="utf-8") as f:
            report = f.read().splitlines()
        for name, is_gloss in GLOSS_WORDS.items():
            with self.subTest(readme=name):
                with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
                    screen = f.read().splitlines()[:FIRST_SCREEN]
                text = "\n".join(screen)
                # The purpose: the first paragraph under the title names the
                # record and the three places it is made.
                paragraphs = [p for p in text.split("\n\n")[1:]
                              if not p.startswith(("#", "[", "English"))
                              and "[English]" not in p]
                for name_in_purpose in ("Person2", "main", "globalPerson",
                                        "globalPersonSlice"):
                    self.assertIn(f"`{name_in_purpose}`", paragraphs[0])
                # The run command, after what it needs.
                blocks = re.findall(r"^```sh\n(.*?)^```", text,
                                    re.MULTILINE | re.DOTALL)
                self.assertTrue(blocks, "no command on the first screen")
                self.assertIn("build/release/escape/reference_transfer",
                              blocks[0])
                before_run = text.split("```sh", 1)[0]
                for needed in ("CMake", "Ninja"):
                    self.assertIn(needed, before_run)
                # The three lines as printed, each glossed on a line of its own
                # in the reader's language.
                for line in report:
                    self.assertIn(line, screen)
                    label = line.split("：", 1)[0]
                    glosses = [s for s in screen
                               if s.startswith(f"- `{label}")]
                    self.assertEqual(len(glosses), 1, label)
                    gloss = unquoted(glosses[0])
                    if name == "README.zh-CN.md":
                        gloss = gloss.replace(label, "")
                    self.assertTrue(is_gloss(gloss), glosses[0])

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
            blocks = [(os.path.relpath(path, clone), number, block)
                      for path in documents(clone)
                      for number, block in enumerate(shell_blocks(path), 1)]
            try:
                for document, number, block in blocks:
                    lines = [line for line in block.splitlines()
                             if not any(s in "".join(without_comments(line))
                                        for s in SKIPPED)]
                    if not HAS_WINDOWS:
                        left_out = [line for line in lines if any(
                            w in "".join(without_comments(line))
                            for w in NEEDS_WINDOWS)]
                        for line in left_out:
                            print(f"left out, no mingw-w64 or Wine: {line}",
                                  file=sys.stderr)
                        LEFT_OUT.extend(left_out)
                        lines = [line for line in lines
                                 if line not in left_out]
                    if not lines:
                        continue
                    with self.subTest(document=document, block=number,
                                      commands=lines):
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
