// ExecuteBounded against its floor. Run pinned to one CPU for stable ratios:
//   taskset -c 0 build/bench/execrunner_bench
// Spawn: ExecuteBounded of /bin/true vs a bare posix_spawn + waitpid of it,
// with a control group per run, and as another user.
// Throughput: a child writing 1 GiB to stdout read through a byte-counting
// callback vs the same stream piped into cat.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <optional>

#include "execrunner/run_group_testing.h"
#include "execrunner/runner.h"

namespace {

using vizidu::execrunner::ExecOptions;
using vizidu::execrunner::ExecResult;
using vizidu::execrunner::ExecuteBounded;

constexpr long long kStreamBytes = 1LL << 30;
const std::string kProducer = "head -c " + std::to_string(kStreamBytes) + " /dev/zero";

void spawnAndWait(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    state.SkipWithError("posix_spawn failed");
    return;
  }
  int status;
  waitpid(pid, &status, 0);
}

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) spawnAndWait(state, {"/bin/true"});
}
BENCHMARK(BM_BareSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ExecuteBoundedSpawn(benchmark::State& state) {
  ExecOptions o;
  o.Argv = {"/bin/true"};
  for (auto _ : state) {
    ExecResult r = ExecuteBounded(o);
    if (r.ReturnCode != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecuteBoundedSpawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with a control group per run (made, started into, removed); needs
// root and a cgroup2 mount.
void BM_ExecuteBoundedSpawnInGroup(benchmark::State& state) {
  vizidu::execrunner::testing::ScopedRunGroups groups;
  if (!groups.available()) {
    state.SkipWithError("no cgroup2 groups here");
    return;
  }
  BM_ExecuteBoundedSpawn(state);
}
BENCHMARK(BM_ExecuteBoundedSpawnInGroup)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same as uid 65534 (groups, group and user set in the child), in a
// control group and without one; needs root.
void BM_ExecuteBoundedSpawnAsUser(benchmark::State& state) {
  std::optional<vizidu::execrunner::testing::ScopedRunGroups> groups;
  if (state.range(0) != 0) groups.emplace();
  if (::geteuid() != 0 || (groups && !groups->available())) {
    state.SkipWithError("needs root (and cgroup2 groups for the group case)");
    return;
  }
  ExecOptions o;
  o.Argv = {"/bin/true"};
  o.User = vizidu::execrunner::RunAs{65534, 65534, {65534}};
  for (auto _ : state) {
    ExecResult r = ExecuteBounded(o);
    if (r.ReturnCode != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecuteBoundedSpawnAsUser)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawPipe(benchmark::State& state) {
  for (auto _ : state) spawnAndWait(state, {"/bin/sh", "-c", kProducer + " | cat >/dev/null"});
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
BENCHMARK(BM_RawPipe)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CallbackThroughput(benchmark::State& state) {
  ExecOptions o;
  o.Argv = {"/bin/sh", "-c", "exec " + kProducer};
  o.Capture = false;
  long long seen = 0;
  o.Callback = [&](std::string_view, std::string_view chunk) { seen += static_cast<long long>(chunk.size()); };
  for (auto _ : state) ExecuteBounded(o);
  if (seen != state.iterations() * kStreamBytes) state.SkipWithError("bytes lost");
  state.SetBytesProcessed(seen);
}
BENCHMARK(BM_CallbackThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
