#!/usr/bin/env bash
# Large transfers, each figure a ratio measured in this one run, client and
# daemon pinned to CPU 0, medians of ROUNDS (default 5):
#   1. host.write_atomic of 16 MiB (round trip) against write_floor, a C
#      program that decodes the same Base64, writes, flushes, renames and
#      flushes the directory;
#   2. `vizidu stream`, 4 MiB READs x 16 in flight of a warm 1 GiB file,
#      against the same client reading the file itself (stream_bench);
#   3. the daemon's resident memory idle, after 256 MiB of 16 MiB host.reads
#      and 1 s idle, and its peak;
#   4. the daemon's CPU time (user + system, all threads) per GiB of
#      exec.stream and of host.read.
#   bench/transfer.sh [BUILD_DIR] [ROUNDS]   (default build/release-bench, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-bench}
rounds=${2:-5}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIZIDU_BENCH=ON >/dev/null
ninja -C "$build" vizidu exec_client host_client stream_bench write_floor >/dev/null
tmp=$(mktemp -d)
prefix=/tmp/zelvo-vfs-write-poc-bench$$
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp" "$prefix"' EXIT
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
pin() { taskset -c 0 "$@"; }

taskset -c 0 "$build/src/main/vizidu" serve -socket "$tmp/s.sock" -data-dir "$tmp/data" &
pid=$!
for _ in $(seq 100); do [ -S "$tmp/s.sock" ] && break; sleep 0.05; done
sleep 1
rss() { awk '/^VmRSS/ {print $2/1024}' /proc/$pid/status; }
hwm() { awk '/^VmHWM/ {print $2/1024}' /proc/$pid/status; }
since() { awk -v b="$1" -v a="$(cpu)" 'BEGIN {print a - b}'; }
cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' /proc/$pid/stat; }
idle=$(rss)
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. host.write_atomic
head -c 16M /dev/urandom | base64 -w0 >"$tmp/content.b64"
mkdir "$tmp/floor"
pin "$build/bench/host_client" write "$tmp/s.sock" "$prefix" "$tmp/content.b64" 1 >/dev/null  # warm-up
: >"$tmp/floor.ms"
: >"$tmp/daemon.ms"
for _ in $(seq "$rounds"); do
  pin "$build/bench/write_floor" "$tmp/content.b64" "$tmp/floor" 1 >>"$tmp/floor.ms"
  pin "$build/bench/host_client" write "$tmp/s.sock" "$prefix" "$tmp/content.b64" 1 >>"$tmp/daemon.ms"
done
floor=$(median <"$tmp/floor.ms")
daemon=$(median <"$tmp/daemon.ms")
awk -v f="$floor" -v d="$daemon" 'BEGIN {printf "write_atomic 16 MiB     daemon %.0f ms  floor %.0f ms  %.2fx floor\n", d, f, f / d}'

# 2. stream against reading the file directly
pin "$build/bench/stream_bench" --benchmark_filter='BM_Direct|BM_Stream/4194304' \
  --benchmark_repetitions="$rounds" --benchmark_enable_random_interleaving=true \
  --benchmark_out="$tmp/stream.json" --benchmark_out_format=json >/dev/null 2>&1
python3 - "$tmp/stream.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"].split("/iterations")[0]: r["bytes_per_second"] for r in runs if r.get("aggregate_name") == "median"}
d, s = med["BM_Direct"], med["BM_Stream/4194304"]
print("stream 4 MiB x 16       stream %.2f GiB/s  direct %.2f GiB/s  %.2fx direct" % (s / 2**30, d / 2**30, s / d))
PY

# 3. memory given back after a burst of large answers
head -c 256M /dev/urandom >"$tmp/big"
pin "$build/bench/host_client" read "$tmp/s.sock" "$tmp/big" $((256 << 20)) >/dev/null
sleep 1
awk -v i="$idle" -v a="$(rss)" -v p="$(hwm)" \
  'BEGIN {printf "RSS after 256 MiB reads  idle %.1f MiB  after %.1f MiB (%.2fx idle)  peak %.1f MiB\n", i, a, a / i, p}'

# 4. daemon CPU per GiB
: >"$tmp/stream.cpu"
: >"$tmp/read.cpu"
for _ in $(seq "$rounds"); do
  before=$(cpu)
  pin "$build/bench/exec_client" stream "$tmp/s.sock" $((1 << 30)) >/dev/null
  since "$before" >>"$tmp/stream.cpu"
  before=$(cpu)
  pin "$build/bench/host_client" read "$tmp/s.sock" "$tmp/big" $((1 << 30)) >/dev/null
  since "$before" >>"$tmp/read.cpu"
done
printf 'daemon CPU per GiB      exec.stream %.2f s  host.read %.2f s\n' "$(median <"$tmp/stream.cpu")" "$(median <"$tmp/read.cpu")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
