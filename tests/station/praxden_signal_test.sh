#!/usr/bin/env bash
# The real Praxden program (its own main) ended by SIGTERM, SIGINT and SIGHUP
# while message boxes are open: its Config.ini lacks `atFallback`, so the
# start-up opens "Read atFallback config file fail!" twice, the second box
# inside the first one's loop, while the start-up scan's archiver hangs on a
# package that is a FIFO (p7zip ignores SIGTERM there). Each signal must end
# the station as Quit does, within a few seconds: exit code 0, the engine
# stopped (ovrix_download_stop, ovrix_engine_unregister_cb, ovrix_engine_exit,
# in that order, as the recording engine in front of the real one writes
# them), no process of the station's left (the station, its archiver) and
# its temporary folder removed.
#
#   praxden_signal_test.sh PRAXDEN RECORDING_ENGINE    ($OVRIX_LIBRARY: the real engine)
#
# The program is copied into a folder of its own with the recording engine
# beside it as libovrix.so, since it keeps Config.ini and loads the engine
# from its own folder. It runs under umockdev-wrapper in an empty testbed of
# its own (as umockdev-run makes one), so the engine and the settings' search
# see no device of the machine. That a message box is up
# is read from Qt's own painting log (qt.widgets.painting), which names the
# box's label "qt_msgbox_label".
set -u -m
praxden=$1
front=$2
[ -n "${OVRIX_LIBRARY:-}" ] || { echo "FAILED: \$OVRIX_LIBRARY names no engine"; exit 1; }
work=$(mktemp -d)
fifo="$work/package.zip"
pid=""
pids=""
cleanup() {
  for p in $pid $pids; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$fifo"

# The station's output without Qt's painting log.
shown() { grep -v '^qt\.' "$1"; }
# Tells what went wrong with the run in $home, with what it wrote.
failed() {
  echo "FAILED: $*"
  [ -f "$home/out.txt" ] && { echo "-- station output"; shown "$home/out.txt"; }
  [ -f "$home/engine-calls.txt" ] && { echo "-- engine calls"; cat "$home/engine-calls.txt"; }
  return 1
}
# The process and its descendants.
family() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1"); do family "$p"; done
}
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null); [ -n "$state" ] && [ "${state#Z}" = "$state" ]; }
boxes_up() { grep -o 'QLabel(0x[0-9a-f]*, name="qt_msgbox_label")' "$home/out.txt" 2>/dev/null | sort -u | wc -l; }

# One run of the station, ended by SIG$1.
run() {
  local sig=$1 tmp bed ready started rc took left p calls expected
  home="$work/home-$sig"
  tmp="$work/tmp-$sig"
  bed="$work/bed-$sig"
  mkdir -p "$home" "$tmp" "$bed/sys/bus" "$bed/sys/class"
  cp "$praxden" "$home/Praxden"
  ln -s "$front" "$home/libovrix.so"
  printf '[SETTING]\r\nSoftwarePath=%s\r\nREBOOT=0\r\n' "$fifo" >"$home/Config.ini"
  UMOCKDEV_DIR="$bed" RECORDING_ENGINE_LOG="$home/engine-calls.txt" TMPDIR="$tmp" QT_LOGGING_RULES="qt.widgets.painting=true" \
    umockdev-wrapper "$home/Praxden" >"$home/out.txt" 2>&1 &
  pid=$!
  ready=""
  for _ in $(seq 1 300); do
    if [ "$(boxes_up)" -ge 2 ] && [ -n "$(pgrep -P "$pid")" ] && [ -n "$(find "$tmp" -maxdepth 1 -name 'praxden-*')" ] &&
      grep -q '^ovrix_engine_register_cb' "$home/engine-calls.txt" 2>/dev/null; then
      ready=1
      break
    fi
    alive "$pid" || break
    sleep 0.05
  done
  [ -n "$ready" ] || { failed "SIG$sig: the station did not come up with two message boxes, the engine bound and the archiver waiting (boxes: $(boxes_up))"; return; }
  ! grep -q -e '^ovrix_download_stop' -e '^ovrix_engine_exit' "$home/engine-calls.txt" || { failed "SIG$sig: the engine was stopped before the signal"; return; }
  sleep 0.2
  pids=$(family "$pid")
  started=$(date +%s%N)
  kill -s "$sig" "$pid"
  for _ in $(seq 1 100); do
    alive "$pid" || break
    sleep 0.05
  done
  if alive "$pid"; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    pid=""
    failed "SIG$sig: the station still runs 5 s after the signal"
    return
  fi
  wait "$pid"
  rc=$?
  pid=""
  took=$((($(date +%s%N) - started) / 1000000))
  [ "$rc" -eq 0 ] || { failed "SIG$sig: exit code $rc"; return; }
  for _ in $(seq 1 40); do
    left=""
    for p in $pids; do alive "$p" && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.05
  done
  [ -z "$left" ] || { failed "SIG$sig: left running:$(for p in $left; do printf ' %s' "$(ps -o pid=,args= -p "$p")"; done)"; return; }
  pids=""
  left=$(find "$tmp" -maxdepth 1 -name 'praxden-*')
  [ -z "$left" ] || { failed "SIG$sig: left $left"; return; }
  calls=$(grep -e '^ovrix_download_stop' -e '^ovrix_engine_unregister_cb' -e '^ovrix_engine_exit' "$home/engine-calls.txt")
  expected=$(printf 'ovrix_download_stop -> 0\novrix_engine_unregister_cb\novrix_engine_exit -> 0')
  [ "$calls" = "$expected" ] || { failed "SIG$sig: the engine was not stopped as Quit stops it; its stop calls: ${calls:-none}"; return; }
  [ "$(tail -n 1 "$home/engine-calls.txt")" = "ovrix_engine_exit -> 0" ] || { failed "SIG$sig: the engine was called after its exit"; return; }
  echo "SIG$sig: ended in $took ms with exit code 0 (two message boxes were open): engine stopped, archiver ended, temporary folder removed"
}

status=0
for sig in TERM INT HUP; do
  run "$sig" || status=1
done
[ "$status" -eq 0 ] && echo "praxden_signal_test passed"
exit "$status"
