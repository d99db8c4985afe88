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
. bench/lib.sh
start this "$build/src/main/vizidu"
[ -z "$baseline" ] || start baseline "$baseline/src/main/vizidu"
plain='{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
as_nobody='{"id":1,"method":"exec","params":{"command":["/bin/true"],"user":"65534"}}'
base=() without=() with=() base_cpu=() without_cpu=() with_cpu=()
for round in $(seq "$rounds"); do
  if [ -n "$baseline" ]; then read -r r c < <(rate baseline "$plain"); base+=("$r"); base_cpu+=("$c"); fi
  read -r r c < <(rate this "$plain"); without+=("$r"); without_cpu+=("$c")
  read -r r c < <(rate this "$as_nobody"); with+=("$r"); with_cpu+=("$c")
  echo "round $round: without user ${without[-1]}/s (${without_cpu[-1]} us), as nobody ${with[-1]}/s (${with_cpu[-1]} us)${baseline:+, baseline without user ${base[-1]}/s (${base_cpu[-1]} us)}"
done
mo=$(median "${without[@]}") co=$(median "${without_cpu[@]}")
mw=$(median "${with[@]}") cw=$(median "${with_cpu[@]}")
echo "median: without user ${mo}/s and ${co} us of daemon CPU a run, as nobody ${mw}/s and ${cw} us; rate ratio $(ratio "$mw" "$mo")"
if [ -n "$baseline" ]; then
  mb=$(median "${base[@]}") cb=$(median "${base_cpu[@]}")
  echo "median: baseline without user ${mb}/s and ${cb} us; this build against it: rate $(ratio "$mo" "$mb"), CPU $(ratio "$co" "$cb")"
fi
