#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vizidu::dispatch {

// Keeps a stream whole up to kLimit bytes; beyond that only the first and the
// last kKeep bytes, so a runaway writer cannot grow the daemon's memory.
class HeadTailBuffer {
 public:
  static constexpr size_t kKeep = 32 * 1024;
  static constexpr size_t kLimit = 2 * kKeep;

  void Append(std::string_view data);
  // The collected text; when bytes were dropped, head and tail are joined by
  // one line that says how many.
  std::string Text() const;

 private:
  std::string head_;  // the first kKeep bytes
  std::string tail_;  // what follows; trimmed to its last kKeep bytes whenever it passes kLimit
  size_t total_ = 0;
};

// How a collected child ended.
struct ProcessOutput {
  std::string Stdout;  // whole
  std::string Stderr;  // cut as HeadTailBuffer says
  int ExitCode = 0;    // -1 when killed by a signal
  int Signal = 0;      // the terminating signal, else 0
  bool TimedOut = false;  // the time limit ended it; its group was killed

  bool Success() const { return Signal == 0 && ExitCode == 0; }
};

// The path that a program name resolves to on the daemon's PATH: the first
// entry holding a non-directory file we may execute; relative entries are
// skipped. A name containing "/" is taken as it is. nullopt when nothing
// matches or PATH is unset or empty. Built on execrunner::FindInSearchPath,
// which searches a given path and leaves names with "/" to its caller.
std::optional<std::string> LookPath(std::string_view name);

// Runs program (a path) with argv, the daemon's environment and working
// directory, /dev/null as standard input, default signal dispositions, in a
// new process group, and no time limit; collects both outputs. A failed start
// (an argument holding a NUL byte among the causes, EINVAL) is a path error
// "fork/exec PROGRAM: ..."; pipe exhaustion the bare errno.
// Thread-safe.
//
// The docker inspection needs its standard output whole, a bounded head and
// tail of standard error, and start failures as path errors, which the
// bounded runner does not give; both start children through one Spawner.
//
// With a limit, the whole group is killed when it passes and the result says
// TimedOut (the outputs hold what came before).
Result<ProcessOutput> RunCollect(const std::string& program, const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace vizidu::dispatch
