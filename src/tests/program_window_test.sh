#!/usr/bin/env bash
# The real program on a virtual display (run under scripts/with-xvfb):
#   program_window_test.sh <brantover> <x11_window> <mesh_watch>
# The window "Brantover Command Center" appears 1200 x 800; a second copy started from the same
# directory shows the fatal message (box and standard error) and exits 1; closing the window
# publishes the offline mark exactly once (seen by a plain mesh peer) and the process exits 0.
# Started again, the program keeps its node id, and SIGTERM takes the same way out as closing
# the window: one offline mark, exit 0.
set -u
source "$(dirname "$0")/private_net.sh"
program=$1 xwin=$2 watch=$3
title="Brantover Command Center"

work=$(mktemp -d /tmp/brantover-program-test-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

# The program keeps its store below its own directory and its web data under XDG_DATA_HOME:
# both inside the temporary folder.
mkdir -p "$work/app" "$work/home"
cp "$program" "$work/app/brantover"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config"
# WebKit's helper processes leave allocations that LeakSanitizer would report at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

(cd "$work" && exec timeout 300 ./app/brantover >"$work/first.out" 2>"$work/first.err") &
first=$!
pids+=("$first")

size=$("$xwin" wait "$title" 120000) || fail "the window did not appear"
[ "$size" = "1200x800" ] || fail "window size $size, expected 1200x800"

"$watch" tcp/127.0.0.1:7447 120 >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
pids+=("$watcher")
for _ in $(seq 100); do grep -q '^ready' "$work/watch.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/watch.out" || fail "the mesh peer did not come up"
sleep 1  # let the program learn of the peer's subscription

# A second copy from the same directory cannot start while the first runs.
(cd "$work" && exec timeout 120 ./app/brantover >"$work/second.out" 2>"$work/second.err") &
second=$!
pids+=("$second")
if "$xwin" wait "Брантовер" 60000 >/dev/null; then
  "$xwin" close "Брантовер"
else
  fail "the second copy showed no fatal message box"
fi
wait "$second"
code=$?
[ "$code" -eq 1 ] || fail "the second copy exited with $code, expected 1"
grep -q "Не удалось запустить Брантовер." "$work/second.err" || fail "no fatal text on standard error"
grep -q "Путь: " "$work/second.err" || fail "the fatal text names no store directory"

"$xwin" close "$title" || fail "could not close the window"
wait "$first"
code=$?
[ "$code" -eq 0 ] || fail "the program exited with $code, expected 0"

sleep 1
kill "$watcher" 2>/dev/null
offline=$(grep -c '"ts":0[,}]' "$work/watch.out")
[ "$offline" -eq 1 ] || fail "$offline offline marks published, expected 1"
node_id=$(grep -o '"[^"]*":{[^}]*"ts":0[,}]' "$work/watch.out" | head -n 1 | cut -d'"' -f2)
[ -n "$node_id" ] || fail "no node id in the offline mark"

# Again, ended this time by SIGTERM (sent to `timeout`, which hands it on to the program).
(cd "$work" && exec timeout 300 ./app/brantover >"$work/third.out" 2>"$work/third.err") &
third=$!
pids+=("$third")
"$xwin" wait "$title" 120000 >/dev/null || fail "the window did not appear the second time"
"$watch" tcp/127.0.0.1:7447 120 >"$work/watch2.out" 2>"$work/watch2.err" &
watcher2=$!
pids+=("$watcher2")
for _ in $(seq 100); do grep -q '^ready' "$work/watch2.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$work/watch2.out" || fail "the mesh peer did not come up the second time"
sleep 1
kill -TERM "$third"
wait "$third"
code=$?
[ "$code" -eq 0 ] || fail "after SIGTERM the program exited with $code, expected 0"
sleep 1
kill "$watcher2" 2>/dev/null
offline=$(grep -c '"ts":0[,}]' "$work/watch2.out")
[ "$offline" -eq 1 ] || fail "$offline offline marks published after SIGTERM, expected 1"
grep -q "\"$node_id\":{[^}]*\"ts\":0[,}]" "$work/watch2.out" ||
  fail "the restarted program did not keep its node id $node_id"
echo "program window test passed"
