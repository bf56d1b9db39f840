# Sourced by the demo and the test script: starts an endpoint mapper and the reference
# provider on free loopback endpoints with a socket folder of their own, and stops them
# when the shell exits. Needs the default build.
#
#   start_dmi_daemons WORKDIR [PROVIDER OPTIONS...]

dmi_daemon_pids=()

stop_dmi_daemons() {
  for pid in "${dmi_daemon_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${dmi_daemon_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  dmi_daemon_pids=()
}

wait_for_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >&2
  return 1
}

start_dmi_daemons() {
  local work=$1
  shift
  local tools=build/default/tools
  export DMI_RPC_LOCAL_DIR="$work/rpc"
  export DMI_RPC_TCP_LISTEN=loopback
  "$tools/epmapper/dmi-epmapper" --port 0 --listen loopback --port-file "$work/epmapper.port" \
    --log-level warning 2>"$work/epmapper.log" &
  dmi_daemon_pids+=($!)
  wait_for_file "$work/epmapper.port"
  export DMI_RPC_EPMAPPER_PORT=$(cat "$work/epmapper.port")
  "$tools/provider/dmi-provider" --port 0 --listen loopback --port-file "$work/provider.port" \
    --endpoint-mapper require --log-level warning "$@" 2>"$work/provider.log" &
  dmi_daemon_pids+=($!)
  wait_for_file "$work/provider.port"
}
