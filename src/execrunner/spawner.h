#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "execrunner/clone_start.h"
#include "execrunner/runner.h"

namespace vizidu::execrunner {

// Finds a program name on a colon-separated search path: the first
// DIR/NAME that is a non-directory with an execute bit. Relative entries
// (empty, ".", "bin") are skipped, so the daemon's working directory never
// decides which program runs. Names holding a "/" are not searched: the caller
// uses them as they are (dispatch::LookPath, which searches the daemon's own
// PATH, does so itself). A lookup, not an operation that fails: the path
// found, or nullopt when no entry has the program.
std::optional<std::string> FindInSearchPath(std::string_view name, std::string_view searchPath);

// A started child: its pid, its pidfd when the start made one, and whether it
// runs inside the control group.
struct SpawnedChild {
  pid_t pid = 0;
  UniqueFd pidfd;
  bool inGroup = false;
};

// One child start: a new process group led by the child, default
// dispositions for every signal and an empty signal mask (the daemon ignores
// SIGPIPE, which would otherwise survive exec), standard input from
// /dev/null, the given descriptors as 1 and 2, an optional working directory,
// and nothing else open (every descriptor from 3 up is closed, on top of
// close-on-exec). With a control group the child starts inside it through
// clone3, so nothing it forks is ever outside; without one, or where clone3
// cannot start it there, through posix_spawn, unless it is to run as another
// user: posix_spawn cannot change ids, so such a child starts through the same
// clone path, outside any group. Not thread-safe; use one Spawner per start.
class Spawner {
 public:
  void SetOutput(int stdoutFd, int stderrFd);
  // Standard input from fd instead of /dev/null.
  void SetInput(int fd);
  // fd passed on as descriptor 3 (the child reaches it as /dev/fd/3).
  void SetDescriptor3(int fd);
  void SetDir(const char* dir);
  // The directory descriptor of the control group to start in.
  void SetGroup(int dirFd);
  // The ids the child takes (ChildPlan says how); user must outlive Spawn.
  void SetUser(const RunAs& user);

  // Starts path (used as given: no search). Fails with the bare errno of
  // the working directory change, of the exec or of the start itself, for
  // the caller to name (it knows which directory and program were meant),
  // or, from a clone start, with a path error that names the directory or
  // the ids the child could not take. A child that failed before its exec
  // has been reaped.
  Result<SpawnedChild> Spawn(const char* path, char* const argv[], char* const envp[]);

 private:
  Result<SpawnedChild> posixSpawn() const;

  ChildPlan plan_;
  int group_ = -1;
};

}  // namespace vizidu::execrunner
