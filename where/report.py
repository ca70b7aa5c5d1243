"""Turns the facts that where/collect.py gathered in a run into
the placement report: decides the region of every record and store, checks
each decision against the operating system's own view, prints the table, and
with --json writes the report as JSON and with --html draws it as a page
(page.py). The same for every platform.

A region is decided by where the address came from:
- static data: inside one of the executable's writable sections;
- heap: inside a block that operator new handed out and operator delete had
  not taken back at that moment;
- main's frame: between main's stack pointer and its frame address.
An address that fits none of them, or more than one, or where the operating
system's view disagrees, is a problem: it is shown as such and the exit
status is 1, since a report that cannot place a record must not pass for
one that did.

Usage: where/report.py FACTS [--json FILE] [--html FILE]
         [--compiler-path PATH --compiler-version TEXT] [--sources FOLDER]
         [--experiment NAME --experiment-diff PATCH] [--unfolded]
       where/report.py --check-outputs [--json FILE] [--html FILE]
--sources names the folder holding the escape/ that was built (this checkout
by default; a patched copy for an experiment), whose files the page shows.
--experiment names the experiment that was run and --experiment-diff its
patch, which the JSON and the page show. --unfolded tells every step of a
loop on its own, where the story would fold repeated iterations.
"""

import argparse
import gc
import json
import os
import sys

import folding
import outputs
import page
import shared
import story
from regions import Problem, place

OS_SOURCES = {
    "linux": "the process's /proc/<pid>/maps",
    "windows": "VirtualQuery in the process and its thread's TIB",
}


def report(facts, unfold=False):
    """The report: the facts with every region decided, the story told,
    and the table's stops (after each call of main's that changed what
    main's objects own or handed back an address) taken from it. The
    story's repeated iterations are folded (where/folding.py) unless
    unfold; the table's stops and growths are taken from every step."""
    if "error" in facts:
        raise Problem(facts["error"])
    told = story.Story(facts)
    steps, found = told.tell()
    stops = [{"after": step["function"], "frame": step["frame"],
              "places": [p for p in step["places"]
                         if p["kind"] != "field"]}
             for step in steps if step.get("stop")]
    if stops:
        stops[-1]["growths"] = growths(facts, steps)
    return {"platform": facts["platform"], "program": facts["program"],
            "output": facts.get("output", ""),
            "crashed": facts.get("crashed"),
            "sections": facts["sections"], "stops": stops,
            "exit_status": facts["exit_status"],
            "steps": folding.fold(steps, unfold)}, found


def growths(facts, steps):
    """Every change of a static vector's buffer while main ran, as the
    story's reallocation steps tell it: the new buffer (and its region),
    whether the old one was given back, and where the elements' objects are
    before and after (the owned objects, for a vector of owning pointers;
    the elements themselves, for one that holds them by value)."""
    found = []
    statics = {p["what"] for step in steps for p in step["places"]
               if p.get("scope") == "static" and p["kind"] == "variable"}
    for step in steps:
        change = step.get("reallocation")
        if change is None or change["vector"] not in statics:
            continue
        blocks = {b["address"]: b["size"] for b in step["blocks"]}
        found.append({**change, "storage_after_region": place(
            change["storage_after"], facts["sections"], blocks,
            step.get("frame") or {"low": 0, "high": 0}, None)})
    return found


def problems(seen):
    found = []
    for number, stop in enumerate(seen["stops"], 1):
        for entry in stop["places"]:
            if "problem" in entry:
                found.append(f"stop {number}, {entry['what']} at "
                             f"{entry['address']:#x}: {entry['problem']}")
        for count, growth in enumerate(stop.get("growths", []), 1):
            region = growth["storage_after_region"]
            if "problem" in region or region["region"] != "heap":
                found.append(f"stop {number}, growth {count}: the new "
                             "storage is not a live heap block")
            # Objects that owning pointers lead to never move; elements
            # held by value do.
            if growth["elements"] != "values" and \
                    growth["records_after"] is not None and \
                    growth["records_after"] != growth["records_before"]:
                found.append(f"stop {number}, growth {count}: objects moved")
    return found


def shown(entry):
    """A place's value in the table's words."""
    if "holds" in entry:
        return f"-> {entry['holds']:#x}" if entry["holds"] else "empty"
    return "" if entry.get("value") is None else story.text_form(
        entry["value"])


def show(seen, out):
    def say(text=""):
        print(text, file=out)

    say(f"Where the objects live in a run of "
        f"{os.path.relpath(seen['program'])} "
        f"({seen['platform']})")
    if "compiler" in seen:
        say(f"(built by {seen['compiler']['version']}, "
            f"{seen['compiler']['path']})")
    if "experiment" in seen:
        say(f"(the experiment {seen['experiment']['name']}: the program "
            "with its patch applied to a copy of the sources)")
    say("(region: where the address came from; OS: "
        f"{OS_SOURCES[seen['platform']]})")
    for number, stop in enumerate(seen["stops"], 1):
        say(f"\nStop {number}: after {stop['after']}")
        say(f"  {'':24}{'address':>16}  {'region':<14}value")
        evidence = []
        for entry in stop["places"]:
            if "region" not in entry:
                where = entry.get("register") or entry.get("location", "")
                say(f"  {entry['what']:<24}{'':>16}  {where:<14}"
                    f"{shown(entry)}".rstrip())
                continue
            if "holds" in entry:
                value = shown(entry)
            elif entry.get("kind") == "buffer":
                value = (f"buffer: {entry['length']} of "
                         f"{entry['capacity']} elements")
            elif "storage" in entry:
                value = (f"size {entry['length']}, capacity "
                         f"{entry['capacity']}, buffer "
                         f"{entry['storage']:#x}")
            elif "value" in entry:
                value = shown(entry)
            else:
                value = ""
            region = entry["region"].upper() if "problem" in entry \
                else entry["region"]
            say(f"  {entry['what']:<24}{entry['address']:>#16x}  "
                f"{region:<14}{value}".rstrip())
            os_text = entry["os"]["text"] if entry["os"] else "not asked"
            evidence.append(f"    {entry['what']}: {entry['provenance']}; "
                            f"OS: {os_text}")
            if "problem" in entry:
                evidence.append(f"      PROBLEM: {entry['problem']}")
        for count, growth in enumerate(stop.get("growths", []), 1):
            old = growth["storage_before"]
            kept = growth["records_before"]
            line = (f"  growth {count}: capacity {growth['capacity_before']}"
                    f" -> {growth['capacity_after']}, buffer "
                    f"{f'{old:#x}' if old else '(none)'} -> "
                    f"{growth['storage_after']:#x}")
            if growth["old_storage_released"]:
                line += ", old buffer freed"
            if kept and growth["records_after"] is None:
                verdict = "not seen just after the move"
            elif kept and growth.get("elements") == "values":
                verdict = "moved with the buffer (held by value)"
            elif kept:
                verdict = ("stays put" if len(kept) == 1 else "stay put") \
                    if growth["records_after"] == kept else "MOVED"
            if kept:
                line += (f"; object{'s' if len(kept) > 1 else ''} "
                         f"{', '.join(f'{a:#x}' for a in kept)} {verdict}")
            say(line)
        say("  how each place is known:")
        for line in evidence:
            say(line)
    if seen.get("crashed"):
        say(f"\nThe program was stopped by {seen['crashed']}.")
    else:
        say(f"\nThe program exited with status {seen['exit_status']}.")


def main(argv):
    parser = argparse.ArgumentParser(prog="where/report.py")
    parser.add_argument("facts", nargs="?")
    parser.add_argument("--json")
    parser.add_argument("--html")
    parser.add_argument("--compiler-path")
    parser.add_argument("--compiler-version")
    parser.add_argument("--sources", default=page.TOP)
    parser.add_argument("--experiment")
    parser.add_argument("--experiment-diff")
    parser.add_argument("--unfolded", action="store_true")
    parser.add_argument("--check-outputs", action="store_true",
                        help="only check that the output files can be "
                             "written (exit 2 if not)")
    args = parser.parse_args(argv)
    wanted = [(option, path) for option, path in
              (("--json", args.json), ("--html", args.html))
              if path is not None]
    refused = outputs.check(wanted)
    if refused:
        print(f"where-records-live: {refused}", file=sys.stderr)
        return 2
    if args.check_outputs:
        return 0
    with open(args.facts) as f:
        facts = shared.expand(json.load(f))
    # The facts live as long as the report: the collector of cycles, run
    # every 700 objects made, took about a third of the time looking
    # through them and the story's worlds again and again.
    gc.freeze()
    gc.set_threshold(100000, 50, 100)
    try:
        seen, told = report(facts, args.unfolded)
    except (Problem, ValueError) as problem:
        print(f"where-records-live: {problem}", file=sys.stderr)
        return 1
    if args.compiler_path:
        seen["compiler"] = {"path": args.compiler_path,
                            "version": args.compiler_version}
    if args.experiment:
        with open(args.experiment_diff, encoding="utf-8") as f:
            seen["experiment"] = {"name": args.experiment, "diff": f.read()}
    found = problems(seen) + told
    seen["problems"] = found
    drawn = None
    if args.html:
        try:
            drawn = page.page(seen, args.sources)
        except page.NoStory as problem:
            print(f"where-records-live: {problem}", file=sys.stderr)
            return 1
    try:
        show(seen, sys.stdout)
        sys.stdout.flush()
    except OSError as error:
        print("where-records-live: could not write the table to standard "
              f"output: {error.strerror}", file=sys.stderr)
        return 1
    try:
        if args.json:
            # Unindented, json writes in C: the indented report of a few
            # hundred steps took longer to write than to tell.
            outputs.write(args.json, json.dumps(seen))
        if drawn is not None:
            outputs.write(args.html, drawn)
    except outputs.OutputError as error:
        print(f"where-records-live: {error}", file=sys.stderr)
        return 1
    for line in found:
        print(f"where-records-live: {line}", file=sys.stderr)
    if facts.get("crashed"):
        crash = seen["steps"][-1]
        thrown = next((m.get("thrown_at") for m in facts["moments"]
                       if m["at"] == "crash" and m.get("thrown_at")), None)
        cause = f", for an exception thrown at {thrown} that nothing " \
            "caught" if thrown else ""
        print(f"where-records-live: the program crashed with "
              f"{facts['crashed']} at {crash['source']}{cause}; the story "
              "ends there", file=sys.stderr)
        return 3
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
