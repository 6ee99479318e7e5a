# Sourced first by the real-program window tests. The program broadcasts its discovery probe to
# 255.255.255.255 and listens on the real mesh ports, so the calling script runs again in a
# network namespace of its own (loopback only), away from the machine's network.
if [ -z "${BRANTOVER_PRIVATE_NET:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "skipped: a private network namespace needs root"
    exit 77
  fi
  exec unshare --net env BRANTOVER_PRIVATE_NET=1 bash "$0" "$@"
fi
ip link set lo up || { echo "FAIL: no loopback in the private namespace" >&2; exit 1; }
