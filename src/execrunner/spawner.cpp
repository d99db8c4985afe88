#include "execrunner/spawner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <spawn.h>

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

void Spawner::SetOutput(int stdoutFd, int stderrFd) {
  plan_.output = stdoutFd;
  plan_.error = stderrFd;
}

void Spawner::SetInput(int fd) { plan_.input = fd; }

void Spawner::SetDescriptor3(int fd) { plan_.descriptor3 = fd; }

void Spawner::SetDir(const char* dir) { plan_.dir = dir; }

void Spawner::SetGroup(int dirFd) { group_ = dirFd; }

void Spawner::SetUser(const RunAs& user) {
  plan_.switchIds = true;
  plan_.uid = user.uid;
  plan_.gid = user.gid;
  plan_.groups = user.groups.data();
  plan_.groupCount = user.groups.size();
}

Result<SpawnedChild> Spawner::Spawn(const char* path, char* const argv[], char* const envp[]) {
  plan_.program = path;
  plan_.argv = argv;
  plan_.envp = envp;
  if (group_ < 0 && !plan_.switchIds) return posixSpawn();
  if (group_ >= 0) {
    Result<ClonedChild> cloned = cloneStart(plan_, group_);
    if (cloned) return SpawnedChild{cloned->pid, std::move(cloned->pidfd), true};
    if (ChildFailed(cloned.error())) return Fail(cloned.error());
    // The group cannot be entered (a kernel without clone3 into a group, a
    // group gone): the run goes by its process group alone.
    if (!plan_.switchIds) return posixSpawn();
  }
  Result<ClonedChild> cloned = cloneStart(plan_, -1);
  if (!cloned) return Fail(cloned.error());
  return SpawnedChild{cloned->pid, std::move(cloned->pidfd), false};
}

namespace {

// posix_spawn's attributes and actions, destroyed however the start ends.
struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int err = 0;

  SpawnAttrs() {
    err = posix_spawnattr_init(&attr);
    if (err != 0) return;
    err = posix_spawn_file_actions_init(&actions);
    if (err != 0) posix_spawnattr_destroy(&attr);
  }
  ~SpawnAttrs() {
    if (err != 0) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // posix_spawn and its setters return an errno rather than set one; the
  // first failure is kept and becomes the start's error.
  void check(int rc) {
    if (rc != 0 && result == 0) result = rc;
  }
  int result = 0;  // the first failed setter
};

}  // namespace

Result<SpawnedChild> Spawner::posixSpawn() const {
  SpawnAttrs s;
  if (s.err != 0) return Fail(Error::fromErrno(s.err));
  // Every bit, not sigfillset: that leaves out the C library's own two
  // real-time signals, which the child would then inherit as ignored.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  sigset_t none;
  sigemptyset(&none);
  s.check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  s.check(posix_spawnattr_setpgroup(&s.attr, 0));
  s.check(posix_spawnattr_setsigdefault(&s.attr, &all));
  s.check(posix_spawnattr_setsigmask(&s.attr, &none));
  if (plan_.input >= 0) {
    s.check(posix_spawn_file_actions_adddup2(&s.actions, plan_.input, 0));
  } else {
    s.check(posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0));
  }
  s.check(posix_spawn_file_actions_adddup2(&s.actions, plan_.output, 1));
  s.check(posix_spawn_file_actions_adddup2(&s.actions, plan_.error, 2));
  // dup2 onto itself clears close-on-exec as well.
  if (plan_.descriptor3 >= 0) s.check(posix_spawn_file_actions_adddup2(&s.actions, plan_.descriptor3, 3));
  if (plan_.dir != nullptr) s.check(posix_spawn_file_actions_addchdir_np(&s.actions, plan_.dir));
  // Closing last keeps 0-2 (and 3 when given) and drops everything else the
  // daemon holds, even a descriptor some library opened without close-on-exec.
  s.check(posix_spawn_file_actions_addclosefrom_np(&s.actions, plan_.descriptor3 >= 0 ? 4 : 3));
  SpawnedChild child;
  if (s.result == 0) s.result = posix_spawn(&child.pid, plan_.program, &s.actions, &s.attr, plan_.argv, plan_.envp);
  if (s.result != 0) return Fail(Error::fromErrno(s.result));
  return child;
}

}  // namespace vizidu::execrunner
