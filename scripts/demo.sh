#!/usr/bin/env bash
# The whole system on this machine: installs what is missing, builds, starts an endpoint
# mapper and the reference provider on free endpoints, walks through the library with the
# dmi browser, runs the examples in C and Python, reads several providers at once, probes
# one through the Prometheus exporter, and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
echo "=== building"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dmiclient dmi dmi-provider dmi-epmapper dmi-exporter \
  dmi-example-local dmiclient-python >/dev/null

source scripts/daemons.sh
work=$(mktemp -d)
trap 'stop_dmi_daemons; rm -rf "$work"' EXIT
tools=build/default/tools
# The browser and the example reach the provider over its local socket, where the user who
# started it (and root) may change and subscribe; over TCP an unauthenticated caller only
# reads (docs/operations.md, "Who may change what").
export DMI_TRANSPORT=ncalrpc

step() { echo; echo "=== $*"; }
run() { echo "\$ dmi $*"; "$tools/dmi/dmi" "$@"; }

step "starting the endpoint mapper and the reference provider"
# Everything of the demo stays on this host: its own socket folder, servers on loopback.
start_dmi_daemons "$work"
echo "endpoint mapper on 127.0.0.1[$DMI_RPC_EPMAPPER_PORT], provider on 127.0.0.1[$(cat "$work/provider.port")]"
echo "the browser names the provider by host only, on its local socket: the endpoint mapper completes the binding"

step "the provider and the transports"
run version
run transports

step "this machine's components, groups and attributes"
run tree >"$work/tree.txt"
head -40 "$work/tree.txt"
echo "... ($(wc -l <"$work/tree.txt") lines in all)"

step "live values: the operating system and its uptime, read twice"
run get 4 1 2
run rows 4 2 --all
sleep 1
run rows 4 2 --all

step "a subscription: the browser watches for indications in the background"
"$tools/dmi/dmi" watch --count 4 --for 20 >"$work/watch.out" 2>"$work/watch.err" &
watcher=$!
for _ in $(seq 100); do grep -q "watching" "$work/watch.err" 2>/dev/null && break; sleep 0.1; done
cat "$work/watch.err"

step "installing a component from a MIF file, then setting and reading back an attribute"
run add-component examples/widget.mif
component=$("$tools/dmi/dmi" --json components | grep -B1 '"name": "Fernbrook' | grep -o '"id": [0-9]*' | grep -o '[0-9]*$' || true)
component=${component:-32}
run attributes "$component" 2
run set "$component" 2 1 1500
run get "$component" 2 1
run add-group "$component" examples/fan_group.mif
run get "$component" 3 1
run delete-component "$component"

step "an event: the provider raises its test event on SIGUSR1"
kill -USR1 "${dmi_daemon_pids[1]}"

step "the indications that arrived"
wait "$watcher" || true
cat "$work/watch.out"
tail -1 "$work/watch.err"

step "the C example against the same provider"
build/default/examples/dmi-example-local localhost ncalrpc

step "the same in Python, through the dmiclient package"
PYTHONPATH=build/default/python /usr/bin/python3 examples/dmi_example.py localhost ncalrpc

step "many hosts at once: a second provider, and a node where nothing answers"
"$tools/provider/dmi-provider" --port 0 --listen loopback --port-file "$work/second.port" --socket-name second \
  --endpoint-mapper off --log-level warning 2>"$work/second.log" &
dmi_daemon_pids+=($!)
wait_for_file "$work/second.port"
nodes="$work/nodes.txt"
printf '# the demo'"'"'s fleet\nlocalhost\n127.0.0.1[%s]\n127.0.0.1[1]\n' "$(cat "$work/second.port")" >"$nodes"
cat "$nodes"
run --nodes "$nodes" --transport ncacn_ip_tcp --timeout 2000 get 1 1 2 || echo "(exit $?: one node failed)"
run --nodes "$nodes" --transport ncacn_ip_tcp --timeout 2000 inventory --format csv >"$work/inventory.csv" 2>/dev/null || true
sed -n 1,4p "$work/inventory.csv"
echo "... ($(wc -l <"$work/inventory.csv") lines in all)"

step "Prometheus: dmi-exporter probes a provider the way a scrape does"
"$tools/exporter/dmi-exporter" --config.file tools/exporter/dmi-exporter.yml --web.listen-address 127.0.0.1:0 \
  --web.port-file "$work/exporter.port" --no-indications 2>"$work/exporter.log" &
dmi_daemon_pids+=($!)
wait_for_file "$work/exporter.port"
probe="http://127.0.0.1:$(cat "$work/exporter.port")/probe?module=default&target=127.0.0.1%5B$(cat "$work/second.port")%5D"
echo "\$ curl '$probe'"
curl -s "$probe" >"$work/probe.txt"
grep -E '^dmi_' "$work/probe.txt" | grep -v '_info{' | sed -n 1,8p
echo "... ($(grep -c '^dmi_' "$work/probe.txt") series in all)"

step "stopping everything"
stop_dmi_daemons
echo "endpoint mapper, providers and exporter stopped"
