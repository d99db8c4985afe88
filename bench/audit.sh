#!/usr/bin/env bash
# What the audit trail costs: exec of /bin/true and ping through the socket,
# one client, against two release daemons started alike, one with
# `-audit FILE` (a file in a temporary directory) and one without. Rounds
# interleave the two; client and daemons pinned to one CPU (CPU, default 0).
# Each round prints the rate and the daemon's CPU time per request (user and
# system, all threads, from /proc/PID/stat); then the medians and the ratio
# of the rates.
#   bench/audit.sh [BUILD_DIR] [ROUNDS] [SECONDS]   (default build/release-bench 7 3; CPU=N)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
rounds=${2:-7}
seconds=${3:-3}
cpu=${CPU:-0}  # another CPU where others pin to 0
# A build directory that exists is used as it is configured.
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZIDU_BENCH=ON >/dev/null
ninja -C "$build" vizidu rpc_load >/dev/null
bin=$(realpath "$build/src/main/vizidu")
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
taskset -c "$cpu" "$bin" serve -socket "$tmp/with.sock" -data-dir "$tmp/with" -audit "$tmp/trail.log" &
pids+=($!)
taskset -c "$cpu" "$bin" serve -socket "$tmp/without.sock" -data-dir "$tmp/without" &
pids+=($!)
for s in with without; do
  for _ in $(seq 200); do [ -S "$tmp/$s.sock" ] && break; sleep 0.05; done
done
declare -A pid=([with]=${pids[0]} [without]=${pids[1]})
ticks() { awk '{print $14 + $15}' "/proc/${pid[$1]}/stat"; }
# "RATE CPU_US_PER_REQUEST" of one round against daemon $1.
round() {
  local t0 t1 r
  t0=$(ticks "$1")
  r=$(taskset -c "$cpu" "$build/bench/rpc_load" "$tmp/$1.sock" 1 "$seconds" "$2" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p')
  t1=$(ticks "$1")
  awk -v r="$r" -v d=$((t1 - t0)) -v s="$seconds" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%d %.1f", r, d * 1e6 / hz / (r * s)}'
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
compare() {
  local name=$1 request=$2 with=() without=() a b
  for n in $(seq "$rounds"); do
    read -r b cb <<<"$(round without "$request")"
    read -r a ca <<<"$(round with "$request")"
    without+=("$b") with+=("$a")
    echo "$name round $n: with the trail ${a}/s (${ca} us CPU/request), without ${b}/s (${cb} us)"
  done
  local mw mo
  mw=$(median "${with[@]}")
  mo=$(median "${without[@]}")
  echo "$name median: with the trail ${mw}/s, without ${mo}/s, ratio $(awk -v a="$mw" -v b="$mo" 'BEGIN {printf "%.3f", a / b}')"
}
compare exec '{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
compare ping '{"id":1,"method":"ping"}'
echo "trail: $(wc -l <"$tmp/trail.log") lines, $(wc -c <"$tmp/trail.log") bytes; last: $(tail -n 1 "$tmp/trail.log")"
