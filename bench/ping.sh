#!/usr/bin/env bash
# ping round trips per second through the socket (one connection per request,
# as the relay makes them), sequential and concurrent, and the daemon's idle
# memory. Client and daemon are pinned to CPU 0 so figures are comparable.
#   bench/ping.sh [BUILD_DIR]     (default build/release-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZIDU_BENCH=ON >/dev/null
ninja -C "$build" vizidu rpc_load >/dev/null
tmp=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
taskset -c 0 "$build/src/main/vizidu" serve -socket "$tmp/s.sock" -data-dir "$tmp/data" &
pid=$!
for _ in $(seq 100); do [ -S "$tmp/s.sock" ] && break; sleep 0.05; done
sleep 0.2
echo "idle: $(grep -E 'VmRSS' /proc/$pid/status)"
for clients in 1 4 16; do
  taskset -c 0 "$build/bench/rpc_load" "$tmp/s.sock" "$clients" 3 '{"id":1,"method":"ping"}'
done
echo "after load: $(grep -E 'VmRSS|VmHWM' /proc/$pid/status | tr '\n' ' ')"
