# Shared by the benchmark scripts that compare daemons round by round.
# Source it from the top of the tree after setting build (the build
# directory), cpu (the CPU to pin to) and seconds (the length of a round).
#   start NAME BINARY [SERVE_FLAGS...]   a daemon pinned to $cpu, its socket $tmp/NAME.sock
#   rate NAME REQUEST                    one round: "RATE CPU" (requests/s, and the
#                                        daemon's CPU microseconds per request, which
#                                        other load sways less than the rate)
#   median VALUES..., ratio A B
# The daemons are killed at exit, and the (empty) parent groups they leave
# behind are removed.
tmp=$(mktemp -d)
pids=()
declare -A pid_of
cgroup2=$(awk '{for (i = 7; $i != "-"; i++); if ($(i + 1) == "cgroup2" && $4 == "/") print $5}' /proc/self/mountinfo)
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for p in "${pids[@]}"; do
    for g in "${cgroup2%%$'\n'*}${own%/}/vizidu-$p-"*; do
      if [ -d "$g" ]; then rmdir "$g"/*/ 2>/dev/null || true; rmdir "$g" || true; fi
    done
  done
  rm -rf "$tmp"
}
trap bench_cleanup EXIT
start() {
  local name=$1 binary=$2
  shift 2
  taskset -c "$cpu" "$binary" serve -socket "$tmp/$name.sock" -data-dir "$tmp/$name" "$@" &
  pids+=($!)
  pid_of[$name]=$!
  for _ in $(seq 200); do [ -S "$tmp/$name.sock" ] && break; sleep 0.05; done
}
hz=$(getconf CLK_TCK)
# The daemon's own CPU time (user and system, in clock ticks).
ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/${pid_of[$1]}/stat"; }
rate() {
  local before after r
  before=$(ticks "$1")
  r=$(taskset -c "$cpu" "$build/bench/rpc_load" "$tmp/$1.sock" 1 "$seconds" "$2" | sed -n 's/.*requests\/s=\([0-9]*\).*/\1/p')
  after=$(ticks "$1")
  echo "$r $(awk -v t=$((after - before)) -v hz="$hz" -v r="$r" -v s="$seconds" 'BEGIN {printf "%.0f", t / hz * 1e6 / (r * s)}')"
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
