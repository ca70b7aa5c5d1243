"""Fails unless the built program's main calls the three operations in order.

The operations are kept out of line on purpose; an optimizer that folded one
into main would hide the very call the program is there to show.
Usage: main_calls.py OBJDUMP PROGRAM
"""

import re
import subprocess
import sys

OPERATIONS = ["storePerson", "addToGlobal", "addToGlobalSlice"]


def disassembly_of_main(objdump, program):
    listing = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn",
                              program], check=True, capture_output=True,
                             text=True).stdout
    match = re.search(r"^[0-9a-f]+ <main>:\n(.*?)(?:\n\n|\Z)", listing,
                      re.MULTILINE | re.DOTALL)
    if not match:
        sys.exit(f"no main found in the disassembly of {program}")
    return match.group(1)


def called_operations(body):
    calls = re.findall(r"\bcall\w*\s+\S+\s+<([^>(+]+)", body)
    return [name for name in calls if name in OPERATIONS]


def main():
    objdump, program = sys.argv[1:3]
    called = called_operations(disassembly_of_main(objdump, program))
    if called != OPERATIONS:
        sys.exit(f"main calls {called}, expected {OPERATIONS} in that order")
    print("main calls " + ", ".join(called))


if __name__ == "__main__":
    main()
