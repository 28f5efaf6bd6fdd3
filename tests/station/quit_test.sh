#!/bin/sh
# Runs the station on simulated boards and presses Quit while they download:
# the process must end with exit code 0 (no crash on the way out), and
# Config.ini must keep every line it had besides the learned slots.
set -u
sim=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf '; kept comment\r\n\r\n[SETTING]\r\nREBOOT=0\r\natFallback=0\r\nOther=a, b \\c\r\n' >"$home/Config.ini"
cp "$home/Config.ini" "$home/before.ini"
umockdev-wrapper "$sim" --devices 4 --home "$home" --quit-while-running >"$home/out.txt" 2>&1
rc=$?
cat "$home/out.txt"
fail() { echo "FAILED: $*"; exit 1; }
[ "$rc" -eq 0 ] || fail "exit code $rc"
grep -q '^Quit while' "$home/out.txt" || fail "Quit was not pressed during the download"
head -c "$(wc -c <"$home/before.ini")" "$home/Config.ini" | cmp -s - "$home/before.ini" || fail "Config.ini lost its lines"
for n in 1 2 3 4; do
  grep -q "^PORT$n=3-$n" "$home/Config.ini" || fail "PORT$n not learned"
done
echo "station_quit_test passed"
