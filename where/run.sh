#!/usr/bin/env bash
# One placement report from start to end: for an experiment, the copy of the
# sources it changes; the two builds, the check that they load the same
# bytes, the run under the debugger and the report. Started by
# tools/where-records-live as the first process of namespaces of its own
# (PID, mount, network), so that everything it starts ends with it, and under
# the tool's lock, so that it has the build folders and the Wine prefix to
# itself.
# Usage: where/run.sh [REPORT OPTION...]
# (WHERE_RECORDS_* settings come from the environment, WHERE_RECORDS_EXPERIMENT
# empty for the program as it is; the options go to where/report.py as they
# are.)
set -euo pipefail
cd "$(dirname "$0")/.."

folder=$WHERE_RECORDS_BUILD work=$WHERE_RECORDS_WORK
# Temporary files (the compiler's, the build steps') go in the run's own
# folder, which the tool removes however the run ends.
export TMPDIR=$PWD/$work/tmp WHERE_RECORDS_PARTIAL=$PWD/$work/partial
mkdir -p "$TMPDIR"
# Where the run's time goes, for bench/edit-to-page.sh: with
# WHERE_RECORDS_TIMES set, each phase's seconds are added to that file.
phase_start=${EPOCHREALTIME//[!0-9]/}
# The phase, for the tool to show on a terminal.
phase() { # TEXT
  [[ -n ${WHERE_RECORDS_PROGRESS:-} ]] || return 0
  printf '%s\n' "$1" >"$WHERE_RECORDS_PROGRESS.new" &&
    mv -f -- "$WHERE_RECORDS_PROGRESS.new" "$WHERE_RECORDS_PROGRESS"
}
phase "building the program and its debug information"
# For bench/scale.sh: with WHERE_RECORDS_PEAKS set, the peak resident memory
# (KiB) of a process, or of the largest one it waited for, is added to that
# file under the phase's name.
measured() { # NAME COMMAND...
  if [[ -z ${WHERE_RECORDS_PEAKS:-} ]]; then
    shift
    "$@"
    return
  fi
  python3 -c 'import resource, subprocess, sys
status = subprocess.call(sys.argv[3:])
with open(sys.argv[2], "a") as f:
    f.write(f"{sys.argv[1]}\t"
            f"{resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}\n")
sys.exit(status if status >= 0 else 128 - status)' \
    "$1" "$WHERE_RECORDS_PEAKS" "${@:2}"
}
phase_done() { # NAME
  [[ -n ${WHERE_RECORDS_TIMES:-} ]] || return 0
  local now=${EPOCHREALTIME//[!0-9]/} spent
  spent=$((now - phase_start))
  printf '%s\t%d.%06d\n' "$1" $((spent / 1000000)) $((spent % 1000000)) \
    >>"$WHERE_RECORDS_TIMES"
  phase_start=$now
}
# The sources built: the user's own, or for an experiment a copy in the build
# folder with its patch applied. The copy is made afresh in the run's folder
# (removed however the run ends) and takes the place of the last one only
# where it differs, so that an unchanged experiment is not built again.
sources=$PWD
experiment=${WHERE_RECORDS_EXPERIMENT-}
report_experiment=()
if [[ -n $experiment ]]; then
  patch=$PWD/where/experiments/$experiment.patch
  copy=$PWD/$work/sources
  mkdir -p "$copy"
  cp -R escape cmake CMakeLists.txt CMakePresets.json "$copy"
  # git apply looks for a repository above the folder it runs in, and in the
  # user's clone would silently skip every file outside it: it is told that
  # there is none. Whitespace settings of the user's are not ours.
  ceiling=$(realpath -- "$work")
  if ! (cd "$copy" && env -u GIT_DIR -u GIT_WORK_TREE \
    GIT_CEILING_DIRECTORIES="$ceiling" \
    git apply --whitespace=nowarn -- "$patch") >/dev/null 2>&1; then
    echo "where-records-live: the experiment $experiment does not apply to" \
      "escape/ as it is now (where/experiments/$experiment.patch was made" \
      "for the sources as shipped); undo your edits to run it" >&2
    exit 1
  fi
  if ! diff -r -q -- "$copy" "$folder/sources" >/dev/null 2>&1; then
    rm -rf "$folder/sources"
    mkdir -p "$folder"
    mv -- "$copy" "$folder/sources"
  fi
  sources=$PWD/$folder/sources
  report_experiment=(--experiment "$experiment" --experiment-diff "$patch")
fi
# The collector and the page read our source files from here.
export WHERE_RECORDS_SOURCES=$sources

# A build that an interrupted run left half made is made anew; a build that
# finished carries this mark, which holds what configured it.
finished=.where-records-finished
if [[ $WHERE_RECORDS_PLATFORM == windows ]]; then
  preset=windows program=escape/reference_transfer.exe
  objcopy=x86_64-w64-mingw32-objcopy
  compiler_setting=-DMINGW_CXX=$WHERE_RECORDS_COMPILER
else
  preset=release program=escape/reference_transfer objcopy=objcopy
  compiler_setting=-DCMAKE_CXX_COMPILER=$WHERE_RECORDS_COMPILER
fi

# A folder is configured again only when its settings or the presets
# changed; otherwise cmake --build configures it again itself if a CMake
# file did.
build() { # release|debug
  local debug_info=OFF
  [[ $1 == debug ]] && debug_info=ON
  local configure=(cmake -S "$sources" --preset "$preset" -B "$folder/$1"
    "$compiler_setting" -DBUILD_TESTING=OFF
    -DREFERENCE_TRANSFER_TEST_WHERE=OFF
    -DREFERENCE_TRANSFER_DEBUG_INFO=$debug_info)
  local mark=$folder/$1/$finished wanted
  wanted=$({
    printf '%s\0' "${configure[@]}"
    cat "$sources/CMakePresets.json"
  } | sha256sum)
  [[ -f $mark ]] || rm -rf "$folder/$1"
  if [[ ! -f $mark || $(<"$mark") != "$wanted" ]]; then
    rm -f "$mark"
    tools/quietly "${configure[@]}"
  fi
  rm -f "$mark"
  tools/quietly cmake --build "$folder/$1"
  echo "$wanted" >"$mark"
}
# The program the user built with a preset and the same compiler, where it is
# up to date (ninja has no work to do for it): the report checks the debug
# twin against it and needs no release build of its own. It is copied, so
# that a build the user starts meanwhile cannot change it under the check.
user_release=""
if [[ -n $experiment ]]; then
  presets=() # the user's builds are of the sources without the patch
elif [[ $WHERE_RECORDS_PLATFORM == windows ]]; then
  presets=(windows)
else
  presets=(release clang)
fi
for user_preset in "${presets[@]}"; do
  user_folder=build/$user_preset
  [[ -f $user_folder/$program && -f $user_folder/build.ninja ]] || continue
  used=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
    "$user_folder"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null |
    head -n 1)
  [[ -n $used && $(realpath -- "$used") == \
    "$(realpath -- "$WHERE_RECORDS_COMPILER")" ]] || continue
  ninja -C "$user_folder" -n reference_transfer 2>/dev/null |
    grep -q '^ninja: no work to do' || continue
  cp -- "$user_folder/$program" "$work/user-release"
  user_release=$user_folder/$program
  break
done

# Otherwise the release build goes on while its debug twin is built and
# followed under the debugger; the report is made only once the two are
# known to load the same bytes. However this script ends, the release build
# has ended first.
release_build=""
if [[ -z $user_release ]]; then
  build release &
  release_build=$!
  trap 'wait "$release_build" 2>/dev/null || true' EXIT
fi
build debug
phase_done "debug build"
phase "running: the program under the debugger"

facts=$work/facts.json
export WHERE_RECORDS_FACTS=$facts WHERE_RECORDS_OUTPUT=$work/output
if [[ $WHERE_RECORDS_PLATFORM == windows ]]; then
  # mingw-w64's link-time optimization keeps a template's name but not its
  # arguments: the debugger reads the types from our sources compiled
  # without it, and the addresses from the program that runs.
  objects=()
  mkdir -p "$work/types"
  for source in "$sources"/escape/*.cpp "$sources"/escape/win/*.cpp; do
    object=$work/types/$(basename "$source" .cpp).o
    if ! "$WHERE_RECORDS_COMPILER" -std=c++20 -g -O2 -I "$sources/escape" \
      -c "$source" -o "$object" 2>>"$work/types.log"; then
      echo "where-records-live: ${source#"$sources"/} does not compile" \
        "on its own, so its types cannot be read" >&2
      exit 1
    fi
    objects+=("$object")
  done
  WHERE_RECORDS_TYPE_OBJECTS=$(IFS=:; echo "${objects[*]}")
  export WHERE_RECORDS_TYPE_OBJECTS
  collected=0
  where/windows.sh "$folder/debug/$program" || collected=$?
  # 3: the Wine prefix could not be made, and windows.sh has said so.
  ((collected != 3)) || exit 1
else
  WHERE_RECORDS_PLATFORM=linux measured debugger gdb -batch -nx \
    -x where/collect.py "$folder/debug/$program" >/dev/null \
    2>"$work/gdb.log" || true
fi
phase_done debugger
[[ -z $release_build ]] || wait "$release_build"
phase_done "rest of the release build"

# The compiler that the build really used, as the report names it.
compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
  "$folder"/debug/CMakeFiles/*/CMakeCXXCompiler.cmake)
version=$("$compiler" --version | head -n 1)

# Debug information is not loaded; everything that is must be the release
# program's own bytes.
"$objcopy" -O binary -R .note.gnu.build-id "$folder/debug/$program" \
  "$work/debug.image"
loads_the_same_bytes() { # PROGRAM
  "$objcopy" -O binary -R .note.gnu.build-id "$1" "$work/release.image"
  cmp -s "$work/release.image" "$work/debug.image"
}
if [[ -z $user_release ]] || ! loads_the_same_bytes "$work/user-release"; then
  # The user's build differs (other settings): the report's own, then.
  [[ -z $user_release ]] || build release
  if ! loads_the_same_bytes "$folder/release/$program"; then
    echo "where-records-live: $folder/debug/$program does not load the same" \
      "bytes as $folder/release/$program" >&2
    exit 1
  fi
fi
phase_done "same bytes check"
phase "writing the report"

# A crash is a finding only where the program crashes on its own too: one
# that only the debugger's run shows is this report's failure, not the
# program's.
if [[ $WHERE_RECORDS_PLATFORM == linux && -s $facts ]] &&
  python3 -c 'import json, sys
sys.exit(0 if json.load(open(sys.argv[1])).get("crashed") else 1)' "$facts"; then
  alone=0
  # The braces keep bash's own "Segmentation fault" notice off our stderr.
  { timeout 60 "$folder/debug/$program" >/dev/null 2>&1 </dev/null; } \
    2>/dev/null || alone=$?
  if ((alone < 128)); then
    python3 -c 'import json, sys
facts = json.load(open(sys.argv[1]))
json.dump({"error": "the program stopped with " + facts["crashed"]
           + " under the debugger but ends with status " + sys.argv[2]
           + " on its own: this report cannot follow this run"},
          open(sys.argv[1], "w"))' "$facts" "$alone"
  fi
fi
if [[ ! -s $facts ]]; then
  echo "where-records-live: the debugger gave no facts:" >&2
  cat "$work"/*.log >&2 2>/dev/null || true
  exit 1
fi
measured "report and page" python3 where/report.py "$facts" \
  --compiler-path "$compiler" \
  --compiler-version "$version" --sources "$sources" \
  "${report_experiment[@]}" "$@"
phase_done "report and page"
