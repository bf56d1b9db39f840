#!/bin/sh
# Runs a command in a network namespace of its own whose loopback moves at most RATE (a tc
# rate: 1gbit, 100mbit), so that a benchmark's client and server on 127.0.0.1 meet a link as
# slow as a real one instead of a copy in memory. Needs root (or a user namespace) and tc.
#   bench/on_link.sh 1gbit build/default/bench/provider_large_reply_bench
set -eu
if [ $# -lt 2 ]; then
    echo "usage: $0 RATE COMMAND [ARGUMENT...]" >&2
    exit 2
fi
rate=$1
shift
exec unshare --net -- sh -c '
    ip link set lo up &&
    tc qdisc add dev lo root tbf rate "$0" burst 256kb latency 50ms &&
    exec "$@"' "$rate" "$@"
