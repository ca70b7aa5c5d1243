"""Decides the region of an address at one moment of a run, from where the
address came from, and checks it against the operating system's view:
- static data: inside one of the executable's writable sections;
- heap: inside a block that operator new handed out and operator delete had
  not taken back at that moment;
- main's frame: between main's stack pointer and its frame address.
Used by where/report.py for the table's stops and by where/story.py for
every step of the story.
"""


# Which of the operating system's kinds of memory can hold each region.
# Static data past the file's bytes (.bss) may sit in an anonymous mapping
# (as lld lays it out); the heap may be the brk heap, msvcrt's heap or any
# private mapping the allocator took.
OS_KINDS = {
    "static data": {"image", "anonymous"},
    "heap": {"heap", "anonymous"},
    "main's frame": {"stack"},
}


class Problem(Exception):
    pass


def decide(address, sections, blocks, frame, frames=(), holding=None):
    """The regions that address lies in, each with how it is known; frames
    are our other functions' frames on the stack, newest first; holding,
    where given, finds the blocks that hold an address (changes.Holding of
    these blocks) without a scan of them all."""
    found = []
    for section in sections:
        if section["start"] <= address < section["end"]:
            found.append(("static data",
                          f"in the executable's {section['name']} "
                          f"{section['start']:#x}-{section['end']:#x}"))
    starts = holding.every(address) if holding is not None else [
        start for start, size in blocks.items()
        if start <= address < start + max(size, 1)]
    for start in starts:
        found.append(("heap", f"in a block of {blocks[start]} bytes from "
                              f"operator new at {start:#x}"))
    if frame["low"] <= address < frame["high"]:
        found.append(("main's frame",
                      f"between main's sp {frame['low']:#x} and its frame "
                      f"address {frame['high']:#x}"))
    for other in frames or ():
        if other.get("inlined") or other["function"] == "main":
            continue
        if other["low"] <= address < other["high"]:
            found.append((f"{other['function']}'s frame",
                          f"between {other['function']}'s sp "
                          f"{other['low']:#x} and its frame address "
                          f"{other['high']:#x}"))
    return found


def place(address, sections, blocks, frame, os_view, frames=(),
          holding=None):
    found = decide(address, sections, blocks, frame, frames, holding)
    entry = {"address": address, "os": os_view}
    if not found:
        entry.update(region="unplaced",
                     provenance="in no writable section, live block or "
                                "main's frame")
        entry["problem"] = "fits no region"
    elif len(found) > 1:
        entry.update(region="conflict",
                     provenance="; ".join(why for _, why in found))
        entry["problem"] = ("fits more than one region: "
                            + ", ".join(region for region, _ in found))
    else:
        region, why = found[0]
        entry.update(region=region, provenance=why)
        kinds = OS_KINDS.get(region, {"stack"})
        if os_view is not None and (os_view["kind"] not in kinds
                                    or not os_view["writable"]):
            entry["problem"] = (f"the operating system disagrees: {region}, "
                                f"but it shows {os_view['kind']} memory "
                                f"({os_view['text'] or 'nothing mapped'})")
    return entry
