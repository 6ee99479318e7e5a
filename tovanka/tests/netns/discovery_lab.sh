#!/usr/bin/env bash
# Discovery across three hosts: each in its own network namespace, all on one bridge, using the
# real ports. Node 1 must find all three responders (its own included); a second copy on node 2
# cannot bind the discovery port but still finds everyone. Skipped (77) when namespaces cannot
# be made here.
#   discovery_lab.sh <discovery_node binary> <repository root>
set -euo pipefail
node_bin=$1 root=$2
lab="$root/scripts/netns-lab"

if [ -z "${NETNS_LAB_PREFIX:-}" ]; then
  "$lab" check || exit 77
  exec "$lab" with 3 -- "$0" "$@"
fi

p=$NETNS_LAB_PREFIX
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*; do echo "== $f"; cat "$f"; done; exit 1; }

export SPDLOG_LEVEL=info
for k in 2 3; do
  "$lab" exec "$p" "$k" "$node_bin" respond 12 2>"$work/respond$k.log" &
done
for k in 2 3; do
  for _ in $(seq 100); do grep -q "responder listening on UDP port 7440" "$work/respond$k.log" && break; sleep 0.05; done
done

start=$(date +%s%N)
"$lab" exec "$p" 1 "$node_bin" scan >"$work/scan1.out" 2>"$work/scan1.log"
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
for k in 1 2 3; do
  grep -qx "tcp/10.77.0.$k:7447" "$work/scan1.out" || fail "node 1 did not find node $k"
done
[ "$(wc -l <"$work/scan1.out")" -eq 3 ] || fail "node 1 found more than three answers"
[ "$elapsed_ms" -ge 2000 ] || fail "scan ended before its 2 s read time-out ($elapsed_ms ms)"
grep -q "\[discovery\] scanning LAN..." "$work/scan1.log" || fail "no scanning record"
grep -q "\[discovery\] found peer: tcp/10.77.0.2:7447" "$work/scan1.log" || fail "no found-peer record"
grep -q "\[discovery\] answered 10.77.0.1:[0-9]* -> port 7447" "$work/respond2.log" || fail "no answered record"

# A second copy on node 2: its responder cannot bind 7440, its scan still works.
"$lab" exec "$p" 2 "$node_bin" scan >"$work/scan2.out" 2>"$work/scan2.log"
grep -q "\[discovery\] responder failed: Address already in use" "$work/scan2.log" || fail "second copy's responder did not fail"
for k in 2 3; do
  grep -qx "tcp/10.77.0.$k:7447" "$work/scan2.out" || fail "second copy did not find node $k"
done
echo "discovery across namespaces: ok"
