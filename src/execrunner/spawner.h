#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vizidu::execrunner {

// Finds a program name on a colon-separated search path: the first
// DIR/NAME that is a non-directory with an execute bit. Relative entries
// (empty, ".", "bin") are skipped, so the daemon's working directory never
// decides which program runs. Names holding a "/" are not searched: the caller
// uses them as they are (dispatch::LookPath, which searches the daemon's own
// PATH, does so itself).
std::optional<std::string> FindInSearchPath(std::string_view name, std::string_view searchPath);

// One child start through posix_spawn: a new process group led by the child,
// default dispositions for every signal and an empty signal mask (the daemon
// ignores SIGPIPE, which would otherwise survive exec), standard input from
// /dev/null, the given descriptors as 1 and 2, an optional working directory,
// and nothing else open (every descriptor from 3 up is closed, on top of
// close-on-exec). The setters record the first failure; Spawn reports it.
// Not thread-safe; use one Spawner per start.
class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  void SetOutput(int stdoutFd, int stderrFd);
  // Standard input from fd instead of /dev/null.
  void SetInput(int fd);
  // fd passed on as descriptor 3 (the child reaches it as /dev/fd/3).
  void SetDescriptor3(int fd);
  void SetDir(const char* dir);

  // Starts path (used as given: no search) and returns the pid, or the errno
  // of the first failed setter, of the working directory change or of the
  // exec.
  int Spawn(const char* path, char* const argv[], char* const envp[], pid_t* pid);

 private:
  void check(int rc);

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attrInit_ = false;
  bool actionsInit_ = false;
  int err_ = 0;  // the first failure
  int firstClosed_ = 3;  // every descriptor from here up is closed
};

}  // namespace vizidu::execrunner
