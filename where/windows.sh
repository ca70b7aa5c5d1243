#!/usr/bin/env bash
# Runs inside the network namespace that tools/where-records-live makes for
# the Windows report: only loopback is up, so gdbserver.exe's port (which Wine
# opens on every interface, whatever address it is given) is reachable from
# this namespace alone. Starts the wineserver here, the program under
# gdbserver.exe, collects the facts with the Windows-target gdb, and leaves
# nothing running.
# Usage: where/windows.sh PROGRAM.exe GDBSERVER.exe
# (WINEPREFIX, WHERE_RECORDS_FACTS and WHERE_RECORDS_OUTPUT come from the
# environment.)
set -euo pipefail

program=$1 gdbserver=$2
port=2345
log=$(dirname -- "$WHERE_RECORDS_FACTS")/windows.log

ip link set lo up
server=""
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w
}
trap cleanup EXIT

if [[ ! -d $WINEPREFIX ]]; then
  wine wineboot --init >>"$log" 2>&1
fi
# The program inherits gdbserver's standard output.
wine "$gdbserver" --once "127.0.0.1:$port" "$program" \
  >"$WHERE_RECORDS_OUTPUT" 2>>"$log" &
server=$!
for _ in $(seq 300); do
  ss -ltnH "sport = :$port" | grep -q . && break
  kill -0 "$server" 2>/dev/null || { echo "gdbserver.exe ended" >>"$log"; exit 1; }
  sleep 0.1
done

WHERE_RECORDS_PLATFORM=windows WHERE_RECORDS_REMOTE=127.0.0.1:$port \
  timeout 300 x86_64-w64-mingw32-gdb -batch -nx \
  -x "$(dirname -- "$0")/collect.py" "$program" \
  >/dev/null 2>>"$log" || true
wait "$server" || true
server=""
