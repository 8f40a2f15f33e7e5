#!/bin/sh
# The whole service publishing into JetStream: tarnwell-replay serves a .frames file once on
# loopback as fast as the translator reads, the translator publishes every event into a
# file-backed stream on nats-server processes it starts here (one node, or three routed nodes with
# REPLICAS=3), and the acknowledged events and CPU time are sampled over the publishing window:
# from the first acknowledgement to the last (the window ends when acknowledgements have not grown
# for a second and a half). A corpus served twice would not do: its second pass repeats message
# ids, which the stream answers as duplicates without storing anything.
#
# usage: tools/tarnwell-nats-bench/bench-service.sh FRAMES [TIMEOUT_SECONDS] [BUILD_DIR]
# REPLICAS (1 or 3), MAX_IN_FLIGHT (default the service's) change the run.
# prints events/s acknowledged, and CPU seconds per million events of the translator and of the
# NATS servers together.
set -eu

frames=$1
timeout=${2:-120}
build=${3:-build}
replicas=${REPLICAS:-1}
metrics_port=${METRICS_PORT:-19392}
work=$(mktemp -d)
pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

nodes=1
[ "$replicas" -gt 1 ] && nodes=3
servers=
server_pids=
i=1
cluster_ports="$(port) $(port) $(port)"
while [ "$i" -le "$nodes" ]; do
  client_port=$(port)
  mkdir -p "$work/n$i"
  {
    echo "server_name: n$i"
    echo "listen: 127.0.0.1:$client_port"
    echo "jetstream { store_dir: \"$work/n$i\" }"
    if [ "$nodes" -gt 1 ]; then
      own=$(echo "$cluster_ports" | cut -d' ' -f"$i")
      routes=
      for p in $cluster_ports; do
        [ "$p" = "$own" ] || routes="$routes${routes:+, }nats-route://127.0.0.1:$p"
      done
      echo "cluster { name: bench, listen: 127.0.0.1:$own, routes: [ $routes ] }"
    fi
  } >"$work/n$i.conf"
  nats-server -c "$work/n$i.conf" >"$work/n$i.log" 2>&1 &
  pids="$pids $!"
  server_pids="$server_pids $!"
  servers="$servers${servers:+, }\"nats://127.0.0.1:$client_port\""
  i=$((i + 1))
done

mkfifo "$work/announce"
"$build/tools/tarnwell-replay/tarnwell-replay" "$frames" --bind 127.0.0.1:0 >"$work/announce" &
pids="$pids $!"
read -r _ _ address <"$work/announce"

cat >"$work/config.toml" <<EOF
[logging]
level = "warn"
[translator]
upstream_url = "ws://$address/xrpc/com.atproto.sync.subscribeRepos"
cursor_path = "$work/cursor"
ipc_socket_path = "$work/events.sock"
reconnect_max_delay_ms = 1000
[translator.metrics]
bind = "127.0.0.1:$metrics_port"
[translator.nats]
servers = [ $servers ]
replicas = $replicas
${MAX_IN_FLIGHT:+max_in_flight = $MAX_IN_FLIGHT}
EOF
"$build/translator/tarnwell-translator" --config "$work/config.toml" >"$work/log" &
translator_pid=$!
pids="$pids $translator_pid"

# acknowledged events, CPU ticks of the translator, CPU ticks of the servers
sample() {
  curl -s "http://127.0.0.1:$metrics_port/metrics" |
    awk '/^tarnwell_translator_nats_events_acknowledged_total/ { n = $2 } END { printf "%.0f ", n }'
  awk '{ print $14 + $15 }' "/proc/$translator_pid/stat" | tr '\n' ' '
  for pid in $server_pids; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done | awk '{ t += $1 } END { print t }'
}

# The window opens at the first acknowledgement (the cluster elects its leaders and the stream is
# set up before) and closes at the last one.
now() { date +%s.%N; }
deadline=$(($(date +%s) + timeout))
set -- $(sample)
while [ "$1" -eq 0 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "no events acknowledged; see $work/log"; exit 1; }
  sleep 0.05
  set -- $(sample)
done
events0=$1 translator0=$2 servers0=$3 start=$(now)
last="$*" last_at=$start still=0
while [ "$still" -lt 30 ] && [ "$(date +%s)" -lt "$deadline" ]; do
  sleep 0.05
  set -- $(sample)
  if [ "$1" -ne "$(echo "$last" | cut -d' ' -f1)" ]; then
    last="$*" last_at=$(now) still=0
  else
    still=$((still + 1))
  fi
done
set -- $last
awk -v e="$(($1 - events0))" -v t="$(($2 - translator0))" -v n="$(($3 - servers0))" \
    -v hz="$(getconf CLK_TCK)" -v s="$(echo "$last_at $start" | awk '{ print $1 - $2 }')" \
    -v r="$replicas" 'BEGIN {
  if (e == 0 || s <= 0) { print "no publishing window; see the translator log"; exit 1 }
  printf "R%d: %d events in %.2f s: %.0f events/s acknowledged, CPU s per million events: translator %.2f, nats-server %.2f\n",
         r, e, s, e / s, t / hz / e * 1e6, n / hz / e * 1e6
}'
