#!/usr/bin/env bash
# How long a learner waits for the placement page after editing the program:
# from a one-line edit of escape/reference_transfer.cpp to the finished page
# (tools/where-records-live --html, its own builds included), against
# `cmake --build` of the same edit alone, measured in one run on a copy of
# the tree, so that the user's own sources are never edited. Each round
# makes two real changes (Bob's age goes 30 -> 31 and back): the first is
# built alone and then reported (the report checks against that build), the
# second is reported without a build before it (the report makes all its
# builds). Also says where the report's time goes.
# Usage: bench/edit-to-page.sh [--windows] [--quick]
#   --windows: the Windows report under Wine, against the .exe's build
#   --quick:   one round, a smoke test that judges no goal
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/edit-to-page.sh [--windows] [--quick]" >&2
  exit 2
}
windows=false quick=false rounds=5
for argument; do
  case $argument in
    --windows) windows=true ;;
    --quick) quick=true rounds=1 ;;
    *) usage ;;
  esac
done
if $windows; then
  platform=windows preset=windows goal=3 report_options=(--windows)
  build=(cmake --build --preset windows --target reference_transfer)
else
  platform=linux preset=release goal=2 report_options=()
  build=(cmake --build --preset release)
fi

# Whatever runs now runs in a session of its own, so that Ctrl-C, SIGTERM or
# a closed terminal end all of it (the report ends its own whole) and this
# script with it.
child=""
stop() {
  trap '' INT TERM HUP
  [[ -z $child ]] || kill -TERM -- "-$child" 2>/dev/null || true
  [[ -z $child ]] || wait "$child" 2>/dev/null || true
  echo "bench/edit-to-page.sh: interrupted" >&2
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP
run() { # COMMAND... (in the copy, its output in the log)
  (cd "$copy" && exec setsid -- "$@") >>"$log" 2>&1 &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  if ((status != 0)); then
    tail -n 30 "$log" >&2
    echo "bench/edit-to-page.sh: failed (status $status): $*" >&2
    exit 1
  fi
}
now() { REPLY=${EPOCHREALTIME//[!0-9]/}; }

out=$PWD/build/bench/edit-to-page/$platform
copy=$out/tree
log=$out/log
mkdir -p "$copy"
: >"$log"
# The tracked files as they are now, copied afresh; the copy's builds and
# Wine prefix are kept from one run of the benchmark to the next.
git ls-files -z | xargs -0 cp --parents -t "$copy"
file=$copy/escape/reference_transfer.cpp
line='Person2{"Bob", 30}'
if ! grep -qF "$line" "$file"; then
  echo "bench/edit-to-page.sh: $line is no longer in" \
    "escape/reference_transfer.cpp: choose another line to edit" >&2
  exit 1
fi

# Builds and the Wine prefix in place, as the user who edits has them.
run cmake --preset "$preset"
run "${build[@]}"
run tools/where-records-live "${report_options[@]}" --html "$out/page.html"

times=$out/times
: >"$times"
: >"$out/phases"
: >"$out/phases-alone"
edit() { # AGE
  sed -i "s/Person2{\"Bob\", 3[01]}/Person2{\"Bob\", $1}/" "$file"
}
report() { # AGE PHASES: times the report, checks that it holds the edit
  run env WHERE_RECORDS_TIMES="$2" tools/where-records-live \
    "${report_options[@]}" --json "$out/report.json" --html "$out/page.html"
  if ! grep -q "\"Age\": $1\b" "$out/report.json"; then
    echo "bench/edit-to-page.sh: the report does not hold Bob's age $1" >&2
    exit 1
  fi
}
for ((round = 1; round <= rounds; round++)); do
  # An edit built first, as one who builds and then looks: the report then
  # checks against that build. Then an edit looked at without building:
  # the report makes all its builds itself.
  edit 31
  now; start=$REPLY
  run "${build[@]}"
  now; built=$REPLY
  report 31 "$out/phases"
  now; reported=$REPLY
  edit 30
  report 30 "$out/phases-alone"
  now; alone=$REPLY
  printf 'build\t%s\nreport\t%s\nalone\t%s\n' $((built - start)) \
    $((reported - built)) $((alone - reported)) >>"$times"
done
edit 30

python3 - "$platform" "$goal" "$quick" "$times" "$out/phases" \
  "$out/phases-alone" "$out/report.json" "$out/page.html" "${build[*]}" \
  <<'PY'
import json, os, statistics, sys, time

platform, goal, quick, times, phases, alone, report, page, build = \
    sys.argv[1:]
goal = float(goal)
runs = {"build": [], "report": [], "alone": []}
with open(times) as f:
    for line in f:
        name, micro = line.split()
        runs[name].append(int(micro) / 1e6)


def phases_of(path):
    spent = {}
    with open(path) as f:
        for line in f:
            name, seconds = line.rstrip("\n").rsplit("\t", 1)
            spent.setdefault(name, []).append(float(seconds))
    return spent


# Of the report and the page, the part that lays the pictures out (dot).
sys.path.insert(0, os.path.join(os.getcwd(), "where"))
import layout
with open(report) as f:
    seen = json.load(f)
start = time.perf_counter()
for language in ("en", "zh"):
    layout.Layout(seen["steps"], seen["sections"], language)
laying = time.perf_counter() - start

build_median = statistics.median(runs["build"])
print(f"edit to page ({platform}), {len(runs['build'])} rounds of two edits, "
      "seconds: best, median")
print(f"  build alone ({build}): {min(runs['build']):.2f}, "
      f"{build_median:.2f}")
missed = []
for name, words, path in (
        ("report", "report after that build", phases),
        ("alone", "report of an edit not built, its own builds included",
         alone)):
    median = statistics.median(runs[name])
    ratio = median / build_median
    verdict = "met" if ratio <= goal else "MISSED"
    if ratio > goal:
        missed.append(f"{words}: {ratio:.2f} times the build")
    print(f"  {words}: {min(runs[name]):.2f}, {median:.2f}; ratio of the "
          f"medians {ratio:.2f} (goal <= {goal:g}: {verdict})")
    spent = phases_of(path)
    if not spent:
        print("    (this report does not write its phases down)")
    for phase, seconds in spent.items():
        print(f"    {phase}: {statistics.median(seconds):.2f}")
print(f"  of the report and page, laying out both languages: {laying:.2f}")
print(f"  page: {os.path.getsize(page) / 1024:.0f} KiB")
if missed and quick == "false":
    sys.exit("missed the goal: " + "; ".join(missed))
PY
