"""Runs the .exe in a real Wine console whose code page is 437 and reads the
screen: the report must show as Chinese text, not as mojibake, on every kind
of console handle, and a character device that is no console gets nothing
shown.

A tmux pane gives Wine a terminal, so the program's standard output is a
console rather than a pipe. Usage: console_cp437.py WINE PROGRAM.exe REPORT
"""

import os
import shlex
import shutil
import subprocess
import sys
import time

SESSION = "console"
DONE = "exit status "


def screen_after(wine, folder, command, index):
    """The non-empty lines that a console shows after running command under
    cmd with code page 437, and the exit status line."""
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    tmux = ["tmux", "-u", "-L", f"reference_transfer_{os.getpid()}_{index}", "-f",
            "/dev/null"]
    console = f"chcp 437 >nul & {command}"
    script = (f"{shlex.quote(wine)} cmd /c {shlex.quote(console)}; "
              f'echo "{DONE}$?"; sleep 600')
    subprocess.run(tmux + ["new-session", "-d", "-s", SESSION, "-x", "160",
                           "-y", "20", "-c", folder, "sh", "-c", script],
                   env=env, check=True)
    try:
        deadline = time.monotonic() + 120
        screen = []
        while time.monotonic() < deadline:
            screen = subprocess.run(
                tmux + ["capture-pane", "-p", "-t", SESSION], env=env,
                check=True, capture_output=True).stdout.decode("utf-8")
            screen = [line.rstrip() for line in screen.splitlines()]
            if any(line.startswith(DONE) for line in screen):
                break
            time.sleep(0.2)
    finally:
        subprocess.run(tmux + ["kill-server"], env=env)
    return [line for line in screen if line]


def main():
    wine, program, report = sys.argv[1:4]
    if not shutil.which("tmux"):
        sys.exit("tmux not found: install Debian's tmux package")
    with open(report, encoding="utf-8") as f:
        expected = f.read().splitlines()

    # cmd runs the program from its own folder, so no path needs quoting.
    folder, name = os.path.split(os.path.abspath(program))
    cases = [
        ("the console cmd hands on", name, expected),
        # A handle opened for writing only: console calls that need read
        # access fail on it, yet it is still the console.
        ("CON opened for writing", f"{name} > CON", expected),
        ("NUL, a character device but no console", f"{name} > NUL", []),
    ]
    failures = []
    for index, (label, command, lines) in enumerate(cases):
        # Wine's cmd says it cannot seek on CON; that line is cmd's own.
        shown = [line for line in screen_after(wine, folder, command, index)
                 if line != "Invalid function."]
        verdict = "ok" if shown == lines + [DONE + "0"] else "FAILED"
        print(f"{label}: {verdict}\n  " + "\n  ".join(shown))
        if verdict != "ok":
            failures.append(label)
    if failures:
        sys.exit("wrong screen for: " + ", ".join(failures))


if __name__ == "__main__":
    main()
