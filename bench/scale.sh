#!/usr/bin/env bash
# How the placement report grows with the work the program does: a learner
# changes `i < 3` in escape/reference_transfer.cpp to a bigger number and
# asks for the page again. For 3, 100, 1,000 and 10,000 pushes, each in a
# copy of the tree that the user has built (cmake --build --preset release),
# times tools/where-records-live --json --html (its debug twin built by a
# first short run beforehand), and prints each as a ratio to the 3-push run,
# with the time of each phase, the peak resident memory of the debugger and
# of the report, and the sizes of the page and the JSON. In one run, on
# copies, so that the user's own sources are never edited.
#
# A run that passes the time allowed (--allow SECONDS, 900 by default) is
# ended as a closed terminal would end it (SIGTERM: a command started in
# the background ignores Ctrl-C's SIGINT) and shown as not finished, with
# how far it got; the table is still printed.
# Usage: bench/scale.sh [--quick] [--allow SECONDS]
#   --quick: 3 and 30 pushes, a smoke test that judges no goal
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/scale.sh [--quick] [--allow SECONDS]" >&2
  exit 2
}
quick=false allow=900 sizes=(3 100 1000 10000)
while (($#)); do
  case $1 in
    --quick) quick=true sizes=(3 30) ;;
    --allow)
      [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage
      allow=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done

# Whatever runs now runs in a session of its own, so that Ctrl-C, SIGTERM or
# a closed terminal end all of it (the report ends its own whole) and this
# script with it.
child="" watcher=""
stop() {
  trap '' INT TERM HUP
  [[ -z $watcher ]] || kill -TERM -- "-$watcher" 2>/dev/null || true
  [[ -z $child ]] || kill -TERM -- "-$child" 2>/dev/null || true
  [[ -z $child ]] || wait "$child" 2>/dev/null || true
  [[ -z $watcher ]] || wait "$watcher" 2>/dev/null || true
  echo "bench/scale.sh: interrupted" >&2
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP
out=$PWD/build/bench/scale
mkdir -p "$out"
log=$out/log
: >"$log"
run() { # FOLDER COMMAND... (its output in the log; fails loudly)
  local folder=$1
  shift
  (cd "$folder" && exec setsid -- "$@") >>"$log" 2>&1 &
  child=$!
  local status=0
  wait "$child" || status=$?
  child=""
  if ((status != 0)); then
    tail -n 30 "$log" >&2
    echo "bench/scale.sh: failed (status $status): $*" >&2
    exit 1
  fi
}
now() { REPLY=${EPOCHREALTIME//[!0-9]/}; }

line='i < 3;'
if ! grep -qF "$line" escape/reference_transfer.cpp; then
  echo "bench/scale.sh: \"$line\" is no longer in" \
    "escape/reference_transfer.cpp: choose another line to edit" >&2
  exit 1
fi
for pushes in "${sizes[@]}"; do
  copy=$out/$pushes/tree
  mkdir -p "$copy"
  # The tracked files as they are now; the copy's builds are kept from one
  # run of the benchmark to the next.
  git ls-files -z | xargs -0 cp --parents -t "$copy"
  sed -i "s/i < 3;/i < $pushes;/" "$copy/escape/reference_transfer.cpp"
  rm -f "$out/$pushes/"{times,peaks,report.json,page.html,progress}
  echo "bench/scale.sh: $pushes pushes: building" >&2
  run "$copy" cmake --preset release
  run "$copy" cmake --build --preset release
  # The debug twin, built by a run that ends at its first stops.
  (cd "$copy" && exec setsid -- tools/where-records-live --most-stops 1) \
    >>"$log" 2>&1 &
  child=$!
  wait "$child" || true
  child=""
  echo "bench/scale.sh: $pushes pushes: the report (at most ${allow}s)" >&2
  now
  start=$REPLY
  (cd "$copy" && exec setsid -- env WHERE_RECORDS_TIMES="$out/$pushes/times" \
    WHERE_RECORDS_PEAKS="$out/$pushes/peaks" tools/where-records-live \
    --most-stops 999999999 --json "$out/$pushes/report.json" \
    --html "$out/$pushes/page.html") >"$out/$pushes/table" \
    2>>"$log" &
  child=$!
  # Past the time allowed, interrupted as a user would; how far it got is
  # read from its progress file first.
  # The watcher has a process group of its own, so that its sleep ends
  # with it.
  setsid bash -c 'sleep "$1"
    cp -- "$2" "$3" 2>/dev/null || true
    kill -TERM -- "-$4" 2>/dev/null || true' watcher "$allow" \
    "$copy/build/where-records-live/run/progress" "$out/$pushes/progress" \
    "$child" &
  watcher=$!
  status=0
  wait "$child" || status=$?
  child=""
  kill -TERM -- "-$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  watcher=""
  now
  printf '%s\n' "$(((REPLY - start) / 1000))" >"$out/$pushes/milliseconds"
  printf '%s\n' "$status" >"$out/$pushes/status"
done

python3 - "$out" "$quick" "$allow" "${sizes[@]}" <<'PY'
import os, sys

out, quick, allow = sys.argv[1], sys.argv[2] == "true", int(sys.argv[3])
sizes = [int(s) for s in sys.argv[4:]]
# Goals: a ratio to the 3-push run, every process under 1 GiB, a page
# under 3 MB.
GOALS = {1000: 4, 10000: 15}
MOST_KIB, MOST_PAGE = 1 << 20, 3_000_000


def read(pushes, name):
    path = os.path.join(out, str(pushes), name)
    return open(path).read() if os.path.exists(path) else ""


def pairs(text):
    found = {}
    for line in text.splitlines():
        name, value = line.rsplit("\t", 1)
        found[name] = max(found.get(name, 0), float(value))
    return found


rows, missed = [], []
base = None
for pushes in sizes:
    seconds = int(read(pushes, "milliseconds")) / 1000
    status = int(read(pushes, "status"))
    phases = pairs(read(pushes, "times"))
    peaks = pairs(read(pushes, "peaks"))
    page = os.path.join(out, str(pushes), "page.html")
    size = os.path.getsize(page) if status == 0 else None
    json_path = os.path.join(out, str(pushes), "report.json")
    json_size = os.path.getsize(json_path) if status == 0 else None
    if pushes == 3:
        if status != 0:
            sys.exit("bench/scale.sh: the 3-push run failed; see the log")
        base = seconds
    ratio = seconds / base
    row = {"pushes": pushes, "seconds": seconds, "ratio": ratio,
           "status": status, "phases": phases, "peaks": peaks,
           "page": size, "json": json_size,
           "progress": read(pushes, "progress").strip()}
    rows.append(row)
    if status != 0:
        missed.append(f"{pushes:,} pushes: not finished within {allow} s"
                      if status == 143 else
                      f"{pushes:,} pushes: the report failed "
                      f"(status {status})")
        continue
    if pushes in GOALS and ratio > GOALS[pushes]:
        missed.append(f"{pushes:,} pushes: {ratio:.1f} times the 3-push run"
                      f" (goal {GOALS[pushes]})")
    for name, kib in peaks.items():
        if kib >= MOST_KIB:
            missed.append(f"{pushes:,} pushes: {name} at {kib / 1024:.0f} "
                          "MiB (goal under 1 GiB)")
    if size >= MOST_PAGE:
        missed.append(f"{pushes:,} pushes: page {size / 1e6:.1f} MB "
                      "(goal under 3 MB)")

print("the report as the work grows (tools/where-records-live --json --html,"
      " after the build), seconds and ratio to the 3-push run")
print(f"{'pushes':>7} {'seconds':>8} {'ratio':>6} {'debugger':>9} "
      f"{'report':>7} {'gdb MiB':>8} {'report MiB':>10} {'page MB':>8} "
      f"{'JSON MB':>8}")
for row in rows:
    if row["status"] != 0:
        got = f" ({row['progress']})" if row["progress"] else ""
        print(f"{row['pushes']:>7,} not finished within {allow} s{got}")
        continue
    phases, peaks = row["phases"], row["peaks"]
    print(f"{row['pushes']:>7,} {row['seconds']:>8.1f} {row['ratio']:>6.1f} "
          f"{phases.get('debugger', 0):>9.1f} "
          f"{phases.get('report and page', 0):>7.1f} "
          f"{peaks.get('debugger', 0) / 1024:>8.0f} "
          f"{peaks.get('report and page', 0) / 1024:>10.0f} "
          f"{row['page'] / 1e6:>8.2f} {row['json'] / 1e6:>8.2f}")
for line in missed:
    print(f"  {'' if quick else 'MISSED: '}{line}")
if missed and not quick:
    sys.exit("bench/scale.sh: missed the goals")
PY
