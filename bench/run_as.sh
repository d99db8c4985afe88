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
declare -A pid_of
start() {  # NAME BINARY
  taskset -c "$cpu" "$2" serve -socket "$tmp/$1.sock" -data-dir "$tmp/$1" &
  pids+=($!)
  pid_of[$1]=$!
  for _ in $(seq 200); do [ -S "$tmp/$1.sock" ] && break; sleep 0.05; done
}
start this "$build/src/main/vizidu"
[ -z "$baseline" ] || start baseline "$baseline/src/main/vizidu"
plain='{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
as_nobody='{"id":1,"method":"exec","params":{"command":["/bin/true"],"user":"65534"}}'
hz=$(getconf CLK_TCK)
# The daemon's own CPU time (user and system, in clock ticks).
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/${pid_of[$1]}/stat"; }
# One round against daemon NAME: "RATE CPU" (requests/s, the daemon's CPU
# microseconds per request), less swayed by other load than the rate.
rate() {
  local before after r
  before=$(ticks "$1")
  r=$(taskset -c "$cpu" "$build/bench/rpc_load" "$tmp/$1.sock" 1 "$seconds" "$2" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p')
  after=$(ticks "$1")
  echo "$r $(awk -v t=$((after - before)) -v hz="$hz" -v r="$r" -v s="$seconds" 'BEGIN {printf "%.0f", t / hz * 1e6 / (r * s)}')"
}
base=() without=() with=() base_cpu=() without_cpu=() with_cpu=()
for round in $(seq "$rounds"); do
  if [ -n "$baseline" ]; then read -r r c < <(rate baseline "$plain"); base+=("$r"); base_cpu+=("$c"); fi
  read -r r c < <(rate this "$plain"); without+=("$r"); without_cpu+=("$c")
  read -r r c < <(rate this "$as_nobody"); with+=("$r"); with_cpu+=("$c")
  echo "round $round: without user ${without[-1]}/s (${without_cpu[-1]} us), as nobody ${with[-1]}/s (${with_cpu[-1]} us)${baseline:+, baseline without user ${base[-1]}/s (${base_cpu[-1]} us)}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
mo=$(median "${without[@]}") co=$(median "${without_cpu[@]}")
mw=$(median "${with[@]}") cw=$(median "${with_cpu[@]}")
echo "median: without user ${mo}/s and ${co} us of daemon CPU a run, as nobody ${mw}/s and ${cw} us; rate ratio $(ratio "$mw" "$mo")"
if [ -n "$baseline" ]; then
  mb=$(median "${base[@]}") cb=$(median "${base_cpu[@]}")
  echo "median: baseline without user ${mb}/s and ${cb} us; this build against it: rate $(ratio "$mo" "$mb"), CPU $(ratio "$co" "$cb")"
fi
