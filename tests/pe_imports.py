"""Checks that the .exe is a 64-bit console program needing no DLL of ours.

Usage: pe_imports.py OBJDUMP PROGRAM.exe
"""

import re
import subprocess
import sys

# DLLs that every Windows installation has.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ucrtbase.dll", "ntdll.dll",
               "user32.dll", "advapi32.dll"}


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
    foreign = [dll for dll in imports if dll.lower() not in SYSTEM_DLLS
               and not dll.lower().startswith("api-ms-win-")]
    if foreign:
        problems.append("imports DLLs that Windows lacks: " + ", ".join(foreign))
    if problems:
        sys.exit(f"{program}: " + "; ".join(problems))
    print("64-bit console program importing " + ", ".join(imports))


if __name__ == "__main__":
    main()
