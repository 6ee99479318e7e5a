#!/usr/bin/env bash
# Peers in separate network namespaces on the real mesh port 7447: puts reach every matching
# subscriber, a 1 MB payload arrives intact, streams of small puts arrive whole and in order, a
# node told to connect to itself does so once, a get nobody answers finishes at once, a peer that
# sends garbage is cut off and a killed peer leaves the others working. Needs root; skipped
# (exit 77) otherwise. Everything it starts lives in the lab's namespaces, which the lab helper
# removes, processes included, however the test ends.
#
#   multihost_test.sh <zenoh_test_peer> <netns-lab>
set -uo pipefail

peer_bin=$1
lab=$2

if [ -z "${NETNS_LAB_PREFIX:-}" ]; then
  "$lab" check >/dev/null 2>&1 || { echo "SKIP: network namespaces not available (needs root)"; exit 77; }
  exec "$lab" with 3 -- "$0" "$@"
fi

prefix=$NETNS_LAB_PREFIX
tmp=$(mktemp -d)
declare -A fds pids
cleanup() {
  for k in "${!fds[@]}"; do eval "exec ${fds[$k]}>&-" 2>/dev/null || true; done
  for k in "${!pids[@]}"; do kill "${pids[$k]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for k in 1 2 3; do
    [ -f "$tmp/out$k" ] && { echo "--- node $k stdout"; cat "$tmp/out$k"; echo "--- node $k stderr"; tail -n 30 "$tmp/err$k"; }
  done
  exit 1
}

addr() { echo "10.77.0.$1"; }

start_node() { # K args...
  local k=$1; shift
  mkfifo "$tmp/in$k"
  "$lab" exec "$prefix" "$k" "$peer_bin" "$@" <"$tmp/in$k" >"$tmp/out$k" 2>"$tmp/err$k" &
  pids[$k]=$!
  local fd
  exec {fd}>"$tmp/in$k"
  fds[$k]=$fd
}

send() { # K command...
  local k=$1; shift
  echo "$*" >&"${fds[$k]}"
}

wait_line() { # K regex [seconds] -> waits until node K printed a matching line
  local k=$1 re=$2 limit=${3:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    grep -qE "$re" "$tmp/out$k" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "node $k never printed /$re/"
}

count_lines() { grep -cE "$2" "$tmp/out$1" 2>/dev/null || true; }

wait_peers() { # K n
  local k=$1 n=$2 i
  for ((i = 0; i < 100; i++)); do
    send "$k" peers
    sleep 0.1
    [ "$(tail -n 5 "$tmp/out$k" | grep -E '^PEERS' | tail -n 1)" = "PEERS $n" ] && return 0
  done
  fail "node $k never had $n peers"
}

patch=tralk/v1/field/sync/patch
port=7447

# --- two peers -----------------------------------------------------------------------------
# Node 1 is also told to connect to itself, as discovery tells every node.
start_node 1 --listen "tcp/0.0.0.0:$port" --connect "tcp/$(addr 1):$port"
wait_line 1 '^READY'
start_node 2 --listen "tcp/0.0.0.0:$port" --connect "tcp/$(addr 1):$port"
wait_line 2 '^READY'
wait_peers 1 1
wait_peers 2 1
for k in 1 2; do send $k sub $patch; wait_line $k "^SUBSCRIBED $patch"; done
send 1 sub 'tralk/v1/bort/*/tele'
sleep 1  # the declarations travel
send 2 put $patch hello-from-2
wait_line 1 "^SAMPLE $patch 12 "
wait_line 2 "^SAMPLE $patch 12 "   # its own subscriber too
send 2 put tralk/v1/bort/u7/tele '{"hw_id":"u7"}'
wait_line 1 '^SAMPLE tralk/v1/bort/u7/tele 14 '
send 1 putbig $patch 1000000
wait_line 1 "^PUT $patch 1000000 "
hash=$(grep -E "^PUT $patch 1000000 " "$tmp/out1" | awk '{print $4}')
wait_line 2 "^SAMPLE $patch 1000000 $hash" 15
# --- streams of small puts at full rate: every one arrives, in order, and the link stays ------
closed_before=$(grep -c "closed:" "$tmp/err1" "$tmp/err2" | awk -F: '{s += $2} END {print s}')
for size in 1024 8; do
  send 2 seqsub stream/$size 200000
  wait_line 2 "^SUBSCRIBED stream/$size"
done
sleep 1  # the declarations travel
for size in 1024 8; do
  send 1 putseq stream/$size 200000 $size
  wait_line 1 "^PUTSEQ stream/$size 200000" 120
  wait_line 2 "^SEQDONE stream/$size " 120
  grep -qE "^SEQDONE stream/$size 200000 ok" "$tmp/out2" || fail "stream of $size-byte puts: $(grep -E "^SEQDONE stream/$size" "$tmp/out2")"
done
closed_after=$(grep -c "closed:" "$tmp/err1" "$tmp/err2" | awk -F: '{s += $2} END {print s}')
[ "$closed_after" = "$closed_before" ] || fail "a link closed during the streams"
wait_peers 1 1

send 1 get tralk/v1/field/state
wait_line 1 '^GETDONE 0 '
ms=$(grep -E '^GETDONE' "$tmp/out1" | tail -n 1 | awk '{print $3}')
[ "$ms" -lt 1000 ] || fail "a get nobody answers took $ms ms"

# --- a third peer connecting to both ---------------------------------------------------------
start_node 3 --listen "tcp/0.0.0.0:$port" --connect "tcp/$(addr 1):$port" --connect "tcp/$(addr 2):$port"
wait_line 3 '^READY'
wait_peers 3 2
wait_peers 1 2
wait_peers 2 2
send 3 sub $patch
wait_line 3 "^SUBSCRIBED $patch"
sleep 1  # the declarations travel
before1=$(count_lines 1 "^SAMPLE $patch 11 ")
send 3 put $patch three-says
wait_line 1 "^SAMPLE $patch 10 "
wait_line 2 "^SAMPLE $patch 10 "
wait_line 3 "^SAMPLE $patch 10 "
sleep 1  # the declarations travel
[ "$(count_lines 1 "^SAMPLE $patch 10 ")" = 1 ] || fail "node 1 got a put more than once"
[ "$(count_lines 3 '^SAMPLE tralk/v1/bort')" = 0 ] || fail "node 3 got telemetry it did not subscribe to"
send 2 get tralk/v1/field/state
wait_line 2 '^GETDONE 0 '

# --- garbage from node 3's namespace: cut off, the others go on ----------------------------------
out=$("$lab" exec "$prefix" 3 timeout 8 bash -c \
  "trap '' PIPE; exec 5<>/dev/tcp/$(addr 1)/$port; printf 'GET / HTTP/1.1\r\nHost: x\r\n\r\n' >&5 2>/dev/null; cat <&5 >/dev/null 2>&1; echo CLOSED" 2>&1)
[ "$out" = "CLOSED" ] || fail "node 1 did not cut off a peer sending garbage ($out)"
grep -q "closed:" "$tmp/err1" || fail "node 1 logged nothing about the garbage"
send 2 put $patch after-garbage
wait_line 1 "^SAMPLE $patch 13 "
wait_line 3 "^SAMPLE $patch 13 "

# --- kill node 3: nodes 1 and 2 keep working --------------------------------------------------
kill -9 $(ip netns pids "$prefix-n3") 2>/dev/null || true
unset 'pids[3]'
wait_peers 1 1
wait_peers 2 1
send 1 put $patch after-the-kill
wait_line 2 "^SAMPLE $patch 14 "
send 1 get tralk/v1/field/state
wait_line 1 '^GETDONE 0 '

# --- node 1 dialled itself once in all this time, and never again -----------------------------
selfs=$(grep -c "the peer is this session itself" "$tmp/err1" || true)
[ "$selfs" = 1 ] || fail "node 1 dialled itself $selfs times"
grep -q "is this session itself; not connecting to it again" "$tmp/err1" || fail "node 1 never gave up dialling itself"

send 1 quit
send 2 quit
echo "PASS: multi-host mesh"
exit 0
