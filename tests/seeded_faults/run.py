"""Seeds each fault of faults.txt into a copy of the working tree and runs the
one test that must catch it. Prints one line per fault and exits 1 if any
fault survives its test, if a row no longer seeds anything, or if a test
fails before any fault is seeded (it would then catch nothing).

Each suite is configured and built once in the copy; a row changes one file,
rebuilds what depends on it, runs its test and puts the file back. The copy
is removed on exit, on Ctrl-C and on SIGTERM.

Usage: run.py SOURCE_DIR
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "faults.txt")


def rows():
    found = []
    with open(TABLE, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip() or line.startswith("#"):
                continue
            columns = [column.strip() for column in line.split(" | ")]
            if len(columns) != 5:
                sys.exit(f"{TABLE}:{number}: expected 5 columns split "
                         "at ' | '")
            found.append(dict(zip(("suite", "test", "file", "sed", "why"),
                                  columns), line=number))
    return found


def copy_tree(source, target):
    """The working tree as git sees it, without what it ignores (builds)."""
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        cwd=source, check=True, capture_output=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        path = os.path.join(source, name)
        if not os.path.lexists(path):
            continue  # deleted in the working tree
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(path, os.path.join(target, name), follow_symlinks=False)


def quietly(command, tree, log):
    """Runs command in tree; its output goes to log. True on success."""
    with open(log, "a") as out:
        out.write(f"\n$ {' '.join(command)}\n")
        out.flush()
        return subprocess.run(command, cwd=tree, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT).returncode == 0


def test_passes(row, tree, log):
    return quietly(["ctest", "--preset", row["suite"], "-R",
                    f"^{row['test']}$"], tree, log)


def check_rows(table, tree, log):
    """Every row names one test of its suite, and that test passes on the
    unchanged copy. Returns the problems found."""
    problems = []
    for suite in dict.fromkeys(row["suite"] for row in table):
        print(f"configuring and building the {suite} suite", flush=True)
        if not (quietly(["cmake", "--preset", suite], tree, log)
                and quietly(["cmake", "--build", "--preset", suite], tree,
                            log)):
            problems.append(f"the {suite} suite does not build unchanged")
            continue
        for test in dict.fromkeys(row["test"] for row in table
                                  if row["suite"] == suite):
            listed = subprocess.run(
                ["ctest", "--preset", suite, "-N", "-R", f"^{test}$"],
                cwd=tree, capture_output=True, text=True).stdout
            # -R also lists the fixtures that the test needs set up.
            if test not in re.findall(r"Test +#\d+: (\S+)", listed):
                problems.append(f"{suite}: no test named {test}")
            else:
                start = os.path.getsize(log)
                if not test_passes({"suite": suite, "test": test}, tree, log):
                    problems.append(f"{suite}: {test} fails with no fault "
                                    "seeded")
                    # The log goes with the copy when CI's machine goes:
                    # show why here.
                    with open(log, errors="replace") as f:
                        f.seek(start)
                        said = f.read().splitlines()[-60:]
                    print("\n".join(f"  | {line}" for line in said))
    return problems


def seed(row, tree, log):
    """'caught', 'SURVIVED' or why the row could not be tried."""
    path = os.path.join(tree, row["file"])
    with open(path, "rb") as f:
        original = f.read()
    try:
        subprocess.run(["sed", "-i", "-e", row["sed"], path], check=True)
        with open(path, "rb") as f:
            if f.read() == original:
                return "ROW SEEDS NOTHING (the sed matched no line)"
        if not quietly(["cmake", "--build", "--preset", row["suite"]], tree,
                       log):
            return "ROW DOES NOT BUILD (a fault must build to be a fault)"
        return "SURVIVED" if test_passes(row, tree, log) else "caught"
    finally:
        # Written anew, so the next build sees the file changed back.
        with open(path, "wb") as f:
            f.write(original)


def stop_wine(tree):
    for prefix in glob.glob(os.path.join(tree, "build", "*", "wineprefix")) + \
            glob.glob(os.path.join(tree, "build", "*", "*", "wineprefix")):
        subprocess.run(["wineserver", "-k"], capture_output=True,
                       env=dict(os.environ, WINEPREFIX=prefix))


def main():
    source = os.path.abspath(sys.argv[1])
    table = rows()
    # Ctrl-C and SIGTERM end the run through the clean-up below, even when
    # started with SIGINT ignored (as a background job is).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="seeded-faults-")
    tree = os.path.join(folder, "reference_transfer")
    log = os.path.join(folder, "log")
    kept_log = os.path.join(source, "build", "seeded-faults.log")
    failed = []
    try:
        copy_tree(source, tree)
        problems = check_rows(table, tree, log)
        for problem in problems:
            print(f"PROBLEM: {problem}")
        failed += problems
        if not problems:
            for row in table:
                begun = time.monotonic()
                verdict = seed(row, tree, log)
                print(f"{verdict:<8} {time.monotonic() - begun:5.0f} s  "
                      f"line {row['line']}: {row['suite']} {row['test']}: "
                      f"{row['why']}", flush=True)
                if verdict != "caught":
                    failed.append(f"line {row['line']}: {verdict}")
    finally:
        stop_wine(tree)
        os.makedirs(os.path.dirname(kept_log), exist_ok=True)
        if os.path.exists(log):
            shutil.copyfile(log, kept_log)
        shutil.rmtree(folder, ignore_errors=True)
    print(f"{len(table)} seeded faults in {time.monotonic() - started:.0f} s; "
          f"build and test output: {os.path.relpath(kept_log)}")
    if failed:
        print("seeded faults: " + "; ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
