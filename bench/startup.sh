#!/usr/bin/env bash
# Compares a whole run of the release program with the floor program: user
# instructions (callgrind), peak resident memory (VmHWM at exit), median wall
# time and size. Both programs run from paths of the same length, read once
# beforehand, in the same fixed environment (env -i, so nothing but what
# valgrind or hyperfine itself adds), since each byte of path and environment
# costs the C library's start-up instructions.
# Usage: bench/startup.sh [--quick]
#   --quick: a few timed runs, a smoke test that does not judge the targets
#            (it still fails when the two programs' reports differ)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=2000 warmup=200 quick=false
case "${1:-}" in
  "") ;;
  --quick) runs=20 warmup=3 quick=true ;;
  *)
    echo "usage: bench/startup.sh [--quick]" >&2
    exit 2
    ;;
esac

missing=()
for tool in cmake ninja cc valgrind hyperfine python3; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]} > 0)); then
  echo "bench/startup.sh: not found: ${missing[*]} (Debian packages: cmake" \
    "ninja-build gcc valgrind hyperfine python3)" >&2
  exit 1
fi

out=build/bench
mkdir -p "$out"
tools/quietly cmake --preset release
tools/quietly cmake --build --preset release
tools/quietly cc -O2 -static -o "$out/floor.build" bench/floor.c
tools/quietly cc -O2 -Wall -Wextra -o "$out/peak_memory" bench/peak_memory.c

# Same-length paths for both programs.
mkdir -p "$out/f" "$out/p"
floor="$out/f/program" program="$out/p/program"
cp "$out/floor.build" "$floor"
cp build/release/escape/reference_transfer "$program"
cat "$floor" "$program" >/dev/null

if ! cmp -s <("$program") <("$floor"); then
  echo "bench/startup.sh: the program and the floor do not write the same report" >&2
  exit 1
fi

instructions() {
  env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null \
    "$PWD/$1" 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# The median of five runs; the figure repeats run after run.
peak_memory() {
  for _ in 1 2 3 4 5; do
    env -i "$out/peak_memory" "$PWD/$1"
  done | sort -n | sed -n 3p
}

# hyperfine passes its own environment on to what it runs.
env -i "$(command -v hyperfine)" -N --style none --warmup "$warmup" --runs "$runs" \
  --output null --export-json "$out/wall.json" "$floor" "$program" \
  >"$out/hyperfine.log" 2>&1 || {
  cat "$out/hyperfine.log" >&2
  exit 1
}

python3 - "$quick" "$out/wall.json" \
  "$(instructions "$floor")" "$(instructions "$program")" \
  "$(peak_memory "$floor")" "$(peak_memory "$program")" \
  "$(stat -c %s "$floor")" "$(stat -c %s "$program")" <<'PY'
import json, sys

quick = sys.argv[1] == "true"
wall_file, instr_f, instr_p, mem_f, mem_p, size_f, size_p = sys.argv[2:]
with open(wall_file) as f:
    floor_wall, program_wall = (r["median"] * 1e6 for r in json.load(f)["results"])

rows = [
    ("instructions", int(instr_f), int(instr_p), "{:,}", 1.4),
    ("peak memory (KiB)", int(mem_f), int(mem_p), "{:,}", 1.4),
    ("wall time, median (us)", floor_wall, program_wall, "{:,.0f}", None),
    ("binary size (bytes)", int(size_f), int(size_p), "{:,}", None),
]
missed = []
print(f"{'':24}{'floor':>12}{'program':>12}{'ratio':>8}  target")
for name, floor, program, fmt, limit in rows:
    ratio = program / floor
    verdict = ""
    if limit is not None:
        met = ratio <= limit
        verdict = f"<= {limit}: {'met' if met else 'MISSED'}"
        if not met:
            missed.append(name)
    print(f"{name:24}{fmt.format(floor):>12}{fmt.format(program):>12}"
          f"{ratio:>8.2f}  {verdict}".rstrip())
if missed and not quick:
    sys.exit("missed the target for: " + ", ".join(missed))
PY
