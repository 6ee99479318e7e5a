#!/usr/bin/env bash
# The real program on a virtual display, which has no GPU (run under scripts/with-xvfb):
#   program_paint_test.sh <brantover> <x11_window> <screenshot.png>
# An operator logs in through the identity screen with the keyboard; the dashboard that fades in
# must be painted whole: the tactical header and each of the three rows of cards down the window
# (nodes and UAVs, threats, event log) show their borders and headers. The last look at
# the window is kept in <screenshot.png>.
set -u
source "$(dirname "$0")/private_net.sh"
program=$1 xwin=$2 shot=$3
title="Brantover Command Center"

work=$(mktemp -d /tmp/brantover-paint-test-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
  exit 1
}

# A fresh store and web data: no stored profile, so the identity screen shows.
mkdir -p "$work/app" "$work/home" "$(dirname "$shot")"
cp "$program" "$work/app/brantover"
export HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache"
export XDG_CONFIG_HOME="$work/home/config"
# WebKit's helper processes leave allocations that LeakSanitizer would report at exit.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# The shell says which way it composites the page.
export G_MESSAGES_DEBUG=all

(cd "$work" && exec timeout 300 ./app/brantover >"$work/program.out" 2>"$work/program.err") &
pid=$!

"$xwin" wait "$title" 120000 >/dev/null || fail "the window did not appear"
"$xwin" painted "$title" 120000 || fail "the identity screen was not painted"
# A click on the page's bare corner gives the page the keyboard; the first Tab then reaches the
# callsign field. For a moment after its first paint the page drops what is typed, so the typing
# is repeated (over what an earlier try may have left) until the window shows it.
typed=
for _ in $(seq 30); do
  "$xwin" click "$title" 4 4 || fail "could not click into the window"
  if "$xwin" keys-seen "$title" 2000 Tab BackSpace BackSpace BackSpace BackSpace BackSpace A L P H A
  then typed=1; break; fi
done
[ -n "$typed" ] || fail "the identity screen took no typing"
# Enter released in the field submits the form.
"$xwin" keys "$title" Return || fail "could not type into the window"
rows=$("$xwin" panels "$title" 60000 4 "$shot") ||
  fail "the dashboard is not painted whole ($rows; see $shot)"
echo "$rows"
grep -h "web view compositing" "$work/program.out" "$work/program.err"

"$xwin" close "$title" || fail "could not close the window"
wait "$pid"
code=$?
pid=
[ "$code" -eq 0 ] || fail "the program exited with $code, expected 0"
echo "program paint test passed"
