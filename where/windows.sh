#!/usr/bin/env bash
# The Windows collection, inside the namespaces that where/run.sh runs in:
# only loopback is up, so gdbserver.exe's port (which Wine opens on every
# interface, whatever address it is given) is reachable from this namespace
# alone. Makes the Wine prefix if it is not whole, starts a wineserver of its
# own, the program under gdbserver.exe, and collects the facts with the
# Windows-target gdb.
# Usage: where/windows.sh PROGRAM.exe
# (WHERE_RECORDS_PREFIX, WHERE_RECORDS_GDBSERVER, WHERE_RECORDS_FACTS and
# WHERE_RECORDS_OUTPUT come from the environment.)
set -euo pipefail

program=$1
port=2345
log=$(dirname -- "$WHERE_RECORDS_FACTS")/windows.log
prefix=$WHERE_RECORDS_PREFIX
export WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

ip link set lo up
# A running wineserver is found through a socket under /tmp/.wine-UID (and
# TMPDIR, which where/run.sh points into the run's own folder). As root, a
# folder of this mount namespace's own there means that this run starts its
# own server, in here, and never talks to one that runs outside, for another
# prefix that happens to have the same inode number or for the user. Mapped
# to root from another user, the folder would be made in the host's /tmp
# under the wrong owner, so it is left alone.
if $WHERE_RECORDS_REAL_ROOT; then
  mkdir -p -m 0700 /tmp/.wine-0
  mount -t tmpfs -o mode=0700 tmpfs /tmp/.wine-0
fi

# A prefix is whole only once wineboot has finished: it is made under
# another name and renamed into place, so that an interrupted run leaves at
# most a part-made copy, which the next run removes. A wineboot that fails
# (Wine at times cannot load its own kernel32.dll) leaves no prefix either,
# for a broken one kept would fail every later run with nothing to say why.
# Status 3 tells where/run.sh that this is said.
if [[ ! -d $prefix ]]; then
  rm -rf "$prefix.new"
  booted=0
  WINEPREFIX=$prefix.new wine wineboot --init >"$log.wineboot" 2>&1 ||
    booted=$?
  WINEPREFIX=$prefix.new wineserver -w || true
  cat "$log.wineboot" >>"$log"
  if ((booted != 0)); then
    rm -rf "$prefix.new"
    said=$(grep -v '^[[:space:]]*$' "$log.wineboot" | tail -n 1 | cut -c 1-200)
    echo "where-records-live: Wine could not make its prefix (wineboot" \
      "ended with status $booted${said:+: $said}); nothing was kept, and" \
      "the next run tries again" >&2
    exit 3
  fi
  mv "$prefix.new" "$prefix"
fi
export WINEPREFIX=$prefix

# The program inherits gdbserver's standard output.
wine "$WHERE_RECORDS_GDBSERVER" --once "127.0.0.1:$port" "$program" \
  >"$WHERE_RECORDS_OUTPUT" 2>>"$log" &
server=$!
for _ in $(seq 300); do
  ss -ltnH "sport = :$port" | grep -q . && break
  kill -0 "$server" 2>/dev/null || {
    echo "gdbserver.exe ended" >>"$log"
    exit 1
  }
  sleep 0.1
done

WHERE_RECORDS_PLATFORM=windows WHERE_RECORDS_REMOTE=127.0.0.1:$port \
  timeout 300 x86_64-w64-mingw32-gdb -batch -nx \
  -x "$(dirname -- "$0")/collect.py" "$program" \
  >/dev/null 2>>"$log" || true
wait "$server" || true
wineserver -k 2>/dev/null || true
wineserver -w
