#!/usr/bin/env bash
# exec of /bin/true through the socket against a direct spawn (the floor), and
# exec.stream of 1 GiB decoded by a compiled client against the raw pipe rate
# of `head -c 1G /dev/zero | cat`; the daemon's peak memory before and after
# the stream. Client and daemon pinned to CPU 0.
#   bench/exec.sh [BUILD_DIR]     (default build/release-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZIDU_BENCH=ON >/dev/null
ninja -C "$build" vizidu rpc_load exec_client >/dev/null
tmp=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
taskset -c 0 "$build/src/main/vizidu" serve -socket "$tmp/s.sock" -data-dir "$tmp/data" &
pid=$!
for _ in $(seq 100); do [ -S "$tmp/s.sock" ] && break; sleep 0.05; done
for round in 1 2 3; do
  echo "round $round"
  taskset -c 0 "$build/bench/exec_client" spawn 3
  taskset -c 0 "$build/bench/rpc_load" "$tmp/s.sock" 1 3 '{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
done
echo "daemon before stream: $(grep -E 'VmHWM' /proc/$pid/status)"
for round in 1 2 3; do
  taskset -c 0 "$build/bench/exec_client" raw 1073741824
  taskset -c 0 "$build/bench/exec_client" stream "$tmp/s.sock" 1073741824
done
echo "daemon after stream: $(grep -E 'VmHWM' /proc/$pid/status)"
