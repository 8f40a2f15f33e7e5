#!/bin/sh
# Sustained upstream intake of tarnwell-translator: tarnwell-replay loops a .frames file on loopback
# as fast as the translator reads, nobody subscribes, and the translator's own counters and CPU time
# are sampled over a window after a warm-up.
#
# usage: tools/tarnwell-replay/bench-intake.sh FRAMES [SECONDS] [BUILD_DIR]
# prints frames/s, MB/s of upstream bytes and the translator's CPU seconds per million frames.
set -eu

frames=$1
window=${2:-10}
build=${3:-build}
metrics_port=${METRICS_PORT:-19391}
work=$(mktemp -d)
replay_pid=
translator_pid=
cleanup() {
  [ -n "$translator_pid" ] && kill "$translator_pid" 2>/dev/null || true
  [ -n "$replay_pid" ] && kill "$replay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkfifo "$work/announce"
"$build/tools/tarnwell-replay/tarnwell-replay" "$frames" --bind 127.0.0.1:0 --loop >"$work/announce" &
replay_pid=$!
read -r _ _ address <"$work/announce"

cat >"$work/config.toml" <<EOF
[logging]
level = "warn"
[translator]
upstream_url = "ws://$address/xrpc/com.atproto.sync.subscribeRepos"
cursor_path = "$work/cursor"
ipc_socket_path = "$work/events.sock"
[translator.metrics]
bind = "127.0.0.1:$metrics_port"
EOF
"$build/translator/tarnwell-translator" --config "$work/config.toml" >"$work/log" &
translator_pid=$!

# frames (every decoded frame and every decode error), upstream bytes, CPU ticks of the translator
sample() {
  curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '
    /^tarnwell_translator_(events_received|parse_errors)_total/ { frames += $2 }
    /^tarnwell_translator_upstream_bytes_received_total/ { bytes = $2 }
    END { printf "%.0f %.0f ", frames, bytes }'
  awk '{ print $14 + $15 }' "/proc/$translator_pid/stat"
}

sleep 3
set -- $(sample)
frames0=$1 bytes0=$2 ticks0=$3
start=$(date +%s.%N)
sleep "$window"
set -- $(sample)
end=$(date +%s.%N)
awk -v f="$(($1 - frames0))" -v b="$(($2 - bytes0))" -v t="$(($3 - ticks0))" \
    -v hz="$(getconf CLK_TCK)" -v s="$(echo "$end $start" | awk '{ print $1 - $2 }')" 'BEGIN {
  printf "%.0f frames/s, %.1f MB/s upstream, %.2f CPU s per million frames (%.0f frames per CPU s)\n",
         f / s, b / s / 1e6, (t / hz) / (f / 1e6), f / (t / hz)
}'
