#!/usr/bin/env bash
# Runs stream_bench pinned to CPU 0 and prints the median rate of each case
# and its ratio to `cat` of the same file through a pipe.
# Usage: bench/stream_vs_cat.sh [BUILD_DIR] (default build; configured with -DVIZIDU_BENCH=ON)
set -euo pipefail
build=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
taskset -c 0 "$build/bench/stream_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json 2>/dev/null >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = {r["run_name"].split("/iterations")[0]: r["bytes_per_second"]
           for r in runs if r.get("aggregate_name") == "median"}
cat = medians["BM_Cat"]
for name, rate in medians.items():
    print("%-22s %7.2f GiB/s  %.2fx cat" % (name, rate / 2**30, rate / cat))
PY
