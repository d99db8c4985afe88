#include "execrunner/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>

namespace vizidu::execrunner {

std::optional<std::string> FindInSearchPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return std::nullopt;
  while (true) {
    size_t colon = searchPath.find(':');
    std::string_view dir = searchPath.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(colon + 1);
  }
}

Spawner::Spawner() {
  check(posix_spawnattr_init(&attr_));
  attrInit_ = err_ == 0;
  check(posix_spawn_file_actions_init(&actions_));
  actionsInit_ = err_ == 0;
  if (err_ != 0) return;

  // Every bit, not sigfillset: that leaves out the C library's own two
  // real-time signals, which the child would then inherit as ignored.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  check(posix_spawnattr_setpgroup(&attr_, 0));
  check(posix_spawnattr_setsigdefault(&attr_, &all));
  check(posix_spawnattr_setsigmask(&attr_, &none));
  check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
}

Spawner::~Spawner() {
  if (actionsInit_) posix_spawn_file_actions_destroy(&actions_);
  if (attrInit_) posix_spawnattr_destroy(&attr_);
}

void Spawner::check(int rc) {
  if (rc != 0 && err_ == 0) err_ = rc;
}

void Spawner::SetOutput(int stdoutFd, int stderrFd) {
  if (err_ != 0) return;
  check(posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1));
  check(posix_spawn_file_actions_adddup2(&actions_, stderrFd, 2));
}

void Spawner::SetInput(int fd) {
  if (err_ != 0) return;
  check(posix_spawn_file_actions_adddup2(&actions_, fd, 0));
}

void Spawner::SetDescriptor3(int fd) {
  if (err_ != 0) return;
  // dup2 onto itself clears close-on-exec as well.
  check(posix_spawn_file_actions_adddup2(&actions_, fd, 3));
  firstClosed_ = 4;
}

void Spawner::SetDir(const char* dir) {
  if (err_ != 0) return;
  check(posix_spawn_file_actions_addchdir_np(&actions_, dir));
}

int Spawner::Spawn(const char* path, char* const argv[], char* const envp[], pid_t* pid) {
  // Closing last keeps 0-2 (and 3 when given) and drops everything else the
  // daemon holds, even a descriptor some library opened without close-on-exec.
  if (err_ == 0) check(posix_spawn_file_actions_addclosefrom_np(&actions_, firstClosed_));
  if (err_ != 0) return err_;
  return posix_spawn(pid, path, &actions_, &attr_, argv, envp);
}

}  // namespace vizidu::execrunner
