"""Runs the .exe in a real Wine console whose code page is 437 and reads the
screen: the report must show as Chinese text, not as mojibake.

A tmux pane gives Wine a terminal, so the program's standard output is a
console rather than a pipe. Usage: console_cp437.py WINE PROGRAM.exe REPORT
"""

import os
import shlex
import subprocess
import sys
import time

SESSION = "console"
DONE = "exit status "


def main():
    wine, program, report = sys.argv[1:4]
    with open(report, encoding="utf-8") as f:
        expected = f.read().splitlines()

    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    tmux = ["tmux", "-u", "-L", f"reference_transfer_{os.getpid()}", "-f",
            "/dev/null"]
    # cmd runs the program from its own folder, so no path needs quoting.
    folder, name = os.path.split(os.path.abspath(program))
    console = f"chcp 437 >nul & {name}"
    script = (f"{shlex.quote(wine)} cmd /c {shlex.quote(console)}; "
              f'echo "{DONE}$?"; sleep 600')
    subprocess.run(tmux + ["new-session", "-d", "-s", SESSION, "-x", "160",
                           "-y", "20", "-c", folder, "sh", "-c", script], env=env, check=True)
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

    shown = [line for line in screen if line]
    if shown != expected + [DONE + "0"]:
        sys.exit("the console showed:\n" + "\n".join(shown) +
                 "\nexpected:\n" + "\n".join(expected + [DONE + "0"]))
    print("\n".join(shown))


if __name__ == "__main__":
    main()
