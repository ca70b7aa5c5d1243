"""The report's output files (--json, --html): checked before any build, so
that a name that cannot work is refused at once, and written so that a file
is either whole or not there.

A name is used exactly as given. /dev/stdout, /dev/stderr and /dev/fd/N
(and /proc/self/fd/N) mean the descriptor the report was started with, which
is written as it is: opened anew, a pipe would need its /proc link and a
redirected file would be truncated under the table already written to it.
Other special files (a device, a FIFO) are written in place. A regular file
is written beside its target and renamed over it, so that an interrupted run
leaves the old file or the new one, never half of one; the file written
beside it is listed first (WHERE_RECORDS_PARTIAL names the list), so that
whoever stops the run can remove it. A file that cannot be replaced that way
(its folder takes no new file, or it has other names) is written in place.
"""

import os
import re
import stat

DESCRIPTOR_NAMES = re.compile(r"/(?:dev/fd|proc/self/fd)/(\d+)")
STANDARD_NAMES = {"/dev/stdin": 0, "/dev/stdout": 1, "/dev/stderr": 2}


class OutputError(Exception):
    pass


def shown(path):
    """The name on one line: control characters (a line feed in a file name)
    written as escapes."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in path)


def descriptor(path):
    if path in STANDARD_NAMES:
        return STANDARD_NAMES[path]
    match = DESCRIPTOR_NAMES.fullmatch(path)
    return int(match.group(1)) if match else None


def identity(path):
    """What decides whether two names are one file."""
    fd = descriptor(path)
    try:
        info = os.fstat(fd) if fd is not None else os.stat(path)
        return ("file", info.st_dev, info.st_ino)
    except OSError:
        return ("name", os.path.realpath(path))


def can_create_in(folder):
    """Whether a file can be made in folder: tried, since permissions alone
    do not tell (root, a read-only mount, /proc)."""
    probe = os.path.join(folder, f".where-records-probe-{os.getpid()}")
    try:
        os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
    except OSError:
        return False
    os.unlink(probe)
    return True


def problem(path):
    """Why path cannot take the report, or None."""
    if path == "":
        return "an empty name"
    fd = descriptor(path)
    if fd is not None:
        try:
            os.fstat(fd)
        except OSError:
            return f"descriptor {fd} is not open"
        return None
    # A symbolic link is written through: its target is what must work.
    path = os.path.realpath(path) if os.path.islink(path) else path
    try:
        info = os.stat(path)
    except FileNotFoundError:
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            return f"{shown(folder)} is no folder"
        if not can_create_in(folder):
            return f"no file can be made in {shown(folder)}"
        return None
    except OSError as error:
        return error.strerror
    if stat.S_ISDIR(info.st_mode):
        return "it is a folder"
    if not os.access(path, os.W_OK):
        return "it cannot be written"
    return None


def check(outputs):
    """outputs: (option, path) pairs. Returns the first usage error as one
    line, or None."""
    seen = {}
    for option, path in outputs:
        why = problem(path)
        if why:
            return f"{option} {shown(path)}: {why}"
        key = identity(path)
        if key in seen:
            return (f"{seen[key]} and {option} name the same file "
                    f"({shown(path)})")
        seen[key] = option
    return None


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def write_in_place(target, data):
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def replace(target, data):
    """Writes data beside target and renames it over target. False where
    that cannot be done and target should be written in place."""
    try:
        kept = os.stat(target)
    except FileNotFoundError:
        kept = None
    if kept is not None and kept.st_nlink > 1:
        return False
    partial = os.path.join(os.path.dirname(target),
                           f".{os.path.basename(target)}.where-records-partial")
    listing = os.environ.get("WHERE_RECORDS_PARTIAL")
    if listing:
        with open(listing, "ab") as f:
            f.write(os.fsencode(partial) + b"\0")
    try:
        fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    except PermissionError:
        return False
    try:
        try:
            write_all(fd, data)
            if kept is not None:
                os.fchmod(fd, stat.S_IMODE(kept.st_mode))
        finally:
            os.close(fd)
        os.replace(partial, target)
    except PermissionError:
        os.unlink(partial)
        return False
    except OSError:
        os.unlink(partial)
        raise
    return True


def write(path, text):
    """Writes text as UTF-8 to path; any failure is an OutputError of one
    line naming the file."""
    data = text.encode("utf-8")
    try:
        fd = descriptor(path)
        if fd is not None:
            write_all(fd, data)
            return
        if os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode):
            write_in_place(path, data)
            return
        target = os.path.realpath(path)
        if not replace(target, data):
            write_in_place(target, data)
    except OSError as error:
        raise OutputError(f"could not write {shown(path)}: "
                          f"{error.strerror or error}") from None
