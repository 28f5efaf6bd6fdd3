#!/usr/bin/env bash
# Ends the station with SIGTERM, SIGINT and SIGHUP while the archiver hangs on
# a package that is a FIFO (p7zip ignores SIGTERM there): each must close the
# window as Quit does, with exit code 0, the archiver ended and no temporary
# folder of the station left. Killed outright, the station takes the archiver
# with it.
set -u -m
sim=$1
work=$(mktemp -d)
fifo="$work/package.zip"
# Archivers of this run, found by their arguments: the FIFO as the package.
archivers() { pgrep -f -- "-bd -- $fifo download"; }
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  for archiver in $(archivers); do kill -KILL "$archiver"; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }
mkfifo "$fifo"

for sig in TERM INT HUP KILL; do
  tmp="$work/tmp-$sig"
  home="$work/home-$sig"
  mkdir -p "$tmp" "$home"
  printf '[SETTING]\r\nREBOOT=0\r\natFallback=0\r\n' >"$home/Config.ini"
  # The start-up scan's archiver waits on the FIFO; nothing else is started.
  TMPDIR="$tmp" umockdev-wrapper "$sim" --devices 1 --home "$home" --package "$fifo" --idle >"$work/out-$sig.txt" 2>&1 &
  pid=$!
  waiting=""
  for _ in $(seq 1 600); do
    waiting=$(archivers)
    [ -n "$waiting" ] && break
    sleep 0.05
  done
  [ -n "$waiting" ] || fail "SIG$sig: no archiver waits on the package"
  kill -s "$sig" "$pid"
  wait "$pid"
  rc=$?
  pid=""
  cat "$work/out-$sig.txt"
  if [ "$sig" = KILL ]; then
    # The archiver gets its own SIGKILL when the station dies.
    for _ in $(seq 1 200); do
      [ -z "$(archivers)" ] && break
      sleep 0.05
    done
    [ -z "$(archivers)" ] || fail "SIGKILL: the archiver outlived the station"
    continue
  fi
  [ "$rc" -eq 0 ] || fail "SIG$sig: exit code $rc"
  grep -q '^window closed by signal' "$work/out-$sig.txt" || fail "SIG$sig: the window was not closed"
  [ -z "$(archivers)" ] || fail "SIG$sig: the archiver still runs"
  left=$(find "$tmp" -maxdepth 1 -name 'praxden-*')
  [ -z "$left" ] || fail "SIG$sig: left $left"
done
echo "station_signal_test passed"
