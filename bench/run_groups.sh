#!/usr/bin/env bash
# What a control group per run costs: exec of /bin/true through the socket,
# one client, against two release daemons started alike, one with run groups
# and one that cannot make any (started in a mount namespace of its own with
# the cgroup2 file system unmounted, so it runs by process group only, as it
# says on standard error). Rounds interleave the two; client and daemons
# pinned to CPU 0. Needs root.
#   bench/run_groups.sh [BUILD_DIR] [ROUNDS] [SECONDS]   (default build/release-bench 5 3)
# The daemon without groups prints why on its standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
rounds=${2:-5}
seconds=${3:-3}
# A build directory that exists is used as it is configured.
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZIDU_BENCH=ON >/dev/null
ninja -C "$build" vizidu rpc_load >/dev/null
bin=$(realpath "$build/src/main/vizidu")
tmp=$(mktemp -d)
pids=()
cgroup2=$(awk '{for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup2" && $4 == "/") print $5}' /proc/self/mountinfo)
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
# The daemon with groups leaves its (empty) parent group behind when killed.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for g in "${cgroup2%%$'\n'*}${own%/}/vizidu-${pids[0]}-"*; do
    if [ -d "$g" ]; then rmdir "$g"/*/ 2>/dev/null || true; rmdir "$g" || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
taskset -c 0 "$bin" serve -socket "$tmp/with.sock" -data-dir "$tmp/with" &
pids+=($!)
taskset -c 0 unshare --mount sh -c 'for m in "$@"; do umount "$m" || exit 1; done; exec "$0" serve -socket '"$tmp/without.sock"' -data-dir '"$tmp/without" \
  "$bin" $(awk '{for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup2") print $5}' /proc/self/mountinfo) &
pids+=($!)
for s in with without; do
  for _ in $(seq 200); do [ -S "$tmp/$s.sock" ] && break; sleep 0.05; done
done
request='{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
rate() { taskset -c 0 "$build/bench/rpc_load" "$tmp/$1.sock" 1 "$seconds" "$request" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p'; }
with=() without=()
for round in $(seq "$rounds"); do
  without+=("$(rate without)")
  with+=("$(rate with)")
  echo "round $round: with run groups ${with[-1]}/s, by process group only ${without[-1]}/s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
mw=$(median "${with[@]}")
mo=$(median "${without[@]}")
echo "median: with run groups ${mw}/s, by process group only ${mo}/s, ratio $(awk -v a="$mw" -v b="$mo" 'BEGIN {printf "%.3f", a / b}')"
