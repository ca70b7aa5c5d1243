#!/usr/bin/env bash
# Compares a whole run of the release program with the floor program: user
# instructions (callgrind), peak resident memory, median wall time and size.
# Usage: bench/startup.sh [--quick]   (--quick: few timed runs, a smoke test)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=2000 warmup=200
if [[ "${1:-}" == "--quick" ]]; then
  runs=20 warmup=3
fi

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
out=build/bench
mkdir -p "$out"
cc -O2 -static -o "$out/floor" bench/floor.c

program=build/release/escape/reference_transfer
floor="$out/floor"

if ! cmp -s <("$program") <("$floor"); then
  echo "the program and the floor do not write the same report" >&2
  exit 1
fi

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# Peak resident set size in KiB, the median of five runs.
peak_memory() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$out/time.txt" "$1" >/dev/null
    cat "$out/time.txt"
  done | sort -n | sed -n 3p
}

hyperfine -N --style none --warmup "$warmup" --runs "$runs" \
  --output null --export-json "$out/wall.json" "$floor" "$program" \
  >/dev/null 2>"$out/hyperfine.log" || { cat "$out/hyperfine.log" >&2; exit 1; }

python3 - "$out/wall.json" \
  "$(instructions "$floor")" "$(instructions "$program")" \
  "$(peak_memory "$floor")" "$(peak_memory "$program")" \
  "$(stat -c %s "$floor")" "$(stat -c %s "$program")" <<'PY'
import json, sys

wall_file, instr_f, instr_p, mem_f, mem_p, size_f, size_p = sys.argv[1:]
with open(wall_file) as f:
    floor_wall, program_wall = (r["median"] * 1e6 for r in json.load(f)["results"])

rows = [
    ("instructions", int(instr_f), int(instr_p), "{:,}", 1.25),
    ("peak memory (KiB)", int(mem_f), int(mem_p), "{:,}", 1.4),
    ("wall time, median (us)", floor_wall, program_wall, "{:,.0f}", None),
    ("binary size (bytes)", int(size_f), int(size_p), "{:,}", None),
]
print(f"{'':24}{'floor':>12}{'program':>12}{'ratio':>8}  target")
for name, floor, program, fmt, limit in rows:
    ratio = program / floor
    verdict = "" if limit is None else (
        f"<= {limit}: {'met' if ratio <= limit else 'MISSED'}")
    print(f"{name:24}{fmt.format(floor):>12}{fmt.format(program):>12}"
          f"{ratio:>8.2f}  {verdict}".rstrip())
PY
