#!/usr/bin/env bash
# What running as another user costs, and that runs without a user cost what
# they did: exec of /bin/true through the socket, one client, rounds
# interleaved, client and daemons pinned to one CPU (CPU, default 0). One daemon of this build
# is asked for runs without a user and for runs as nobody (uid 65534);
# given a second build directory (say one of main: `git archive main | tar
# -x -C DIR`, then configure and build it like this one), a daemon of that
# build is asked for runs without a user as well. Every daemon makes run
# groups where it can. Needs root.
#   bench/run_as.sh [BUILD_DIR] [BASELINE_BUILD_DIR] [ROUNDS] [SECONDS]
#   (default build/release-bench, no baseline, 7 rounds of 3 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
baseline=${2:-}
rounds=${3:-7}
seconds=${4:-3}
cpu=${CPU:-0}  # another CPU where others pin to 0
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZIDU_BENCH=ON >/dev/null
ninja -C "$build" vizidu rpc_load >/dev/null
tmp=$(mktemp -d)
pids=()
cgroup2=$(awk '{for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup2" && $4 == "/") print $5}' /proc/self/mountinfo)
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
# Killed daemons leave their (empty) parent groups behind.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for p in "${pids[@]}"; do
    for g in "${cgroup2%%$'\n'*}${own%/}/vizidu-$p-"*; do
      if [ -d "$g" ]; then rmdir "$g"/*/ 2>/dev/null || true; rmdir "$g" || true; fi
    done
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
start() {  # NAME BINARY
  taskset -c "$cpu" "$2" serve -socket "$tmp/$1.sock" -data-dir "$tmp/$1" &
  pids+=($!)
  for _ in $(seq 200); do [ -S "$tmp/$1.sock" ] && break; sleep 0.05; done
}
start this "$build/src/main/vizidu"
[ -z "$baseline" ] || start baseline "$baseline/src/main/vizidu"
plain='{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
as_nobody='{"id":1,"method":"exec","params":{"command":["/bin/true"],"user":"65534"}}'
rate() { taskset -c "$cpu" "$build/bench/rpc_load" "$tmp/$1.sock" 1 "$seconds" "$2" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p'; }
base=() without=() with=()
for round in $(seq "$rounds"); do
  [ -z "$baseline" ] || base+=("$(rate baseline "$plain")")
  without+=("$(rate this "$plain")")
  with+=("$(rate this "$as_nobody")")
  echo "round $round: without user ${without[-1]}/s, as nobody ${with[-1]}/s${baseline:+, baseline without user ${base[-1]}/s}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
mo=$(median "${without[@]}")
mw=$(median "${with[@]}")
echo "median: without user ${mo}/s, as nobody ${mw}/s, ratio $(ratio "$mw" "$mo")"
if [ -n "$baseline" ]; then
  mb=$(median "${base[@]}")
  echo "median: baseline without user ${mb}/s; this build against it $(ratio "$mo" "$mb")"
fi
