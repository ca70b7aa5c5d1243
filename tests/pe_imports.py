"""Checks that the .exe is a 64-bit console program importing only
KERNEL32.dll and msvcrt.dll.

Usage: pe_imports.py OBJDUMP PROGRAM.exe
"""

import re
import subprocess
import sys

# What the program is promised to need: the Windows kernel's DLL and the C
# runtime that every Windows installation has, and nothing else.
EXPECTED_DLLS = ["kernel32.dll", "msvcrt.dll"]


def main():
    objdump, program = sys.argv[1:3]
    headers = subprocess.run([objdump, "-p", program], check=True,
                             capture_output=True, text=True).stdout
    problems = []
    if not re.search(r"^Magic\s+020b\b", headers, re.MULTILINE):
        problems.append("not a PE32+ (64-bit) image")
    if not re.search(r"^Subsystem\s+00000003\b", headers, re.MULTILINE):
        problems.append("not a console (CUI) program")
    imports = re.findall(r"DLL Name:\s*(\S+)", headers)
    if sorted(dll.lower() for dll in imports) != EXPECTED_DLLS:
        problems.append("imports " + ", ".join(imports) + "; expected "
                        "exactly KERNEL32.dll and msvcrt.dll")
    if problems:
        sys.exit(f"{program}: " + "; ".join(problems))
    print("64-bit console program importing " + ", ".join(imports))


if __name__ == "__main__":
    main()
