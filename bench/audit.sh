#!/usr/bin/env bash
# What the audit trail costs: exec of /bin/true and ping through the socket,
# one client, against two release daemons started alike, one with
# `-audit FILE` (a file in a temporary directory) and one without. Rounds
# interleave the two, each round in the other order than the one before (so
# neither daemon always runs on what the other left); client and daemons
# pinned to one CPU (CPU, default 0). Each round prints the rate and the
# daemon's CPU time per request (user and system, all threads); then the
# medians, the ratio of the median rates and the median of the rounds' own
# ratios (which a machine whose load drifts sways less).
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
. bench/lib.sh
start with "$build/src/main/vizidu" -audit "$tmp/trail.log"
start without "$build/src/main/vizidu"
compare() {  # NAME REQUEST
  local with=() without=() ratios=() r c rw cw
  for n in $(seq "$rounds"); do
    if ((n % 2)); then
      read -r r c < <(rate without "$2")
      read -r rw cw < <(rate with "$2")
    else
      read -r rw cw < <(rate with "$2")
      read -r r c < <(rate without "$2")
    fi
    without+=("$r")
    with+=("$rw")
    ratios+=("$(ratio "$rw" "$r")")
    echo "$1 round $n: with the trail $rw/s (${cw} us CPU a request), without $r/s (${c} us), ratio ${ratios[-1]}"
  done
  echo "$1 median: with the trail $(median "${with[@]}")/s, without $(median "${without[@]}")/s," \
    "ratio $(ratio "$(median "${with[@]}")" "$(median "${without[@]}")"), median of the rounds' ratios $(median "${ratios[@]}")"
}
compare exec '{"id":1,"method":"exec","params":{"command":["/bin/true"]}}'
compare ping '{"id":1,"method":"ping"}'
echo "trail: $(wc -l <"$tmp/trail.log") lines, $(wc -c <"$tmp/trail.log") bytes; last: $(tail -n 1 "$tmp/trail.log")"
