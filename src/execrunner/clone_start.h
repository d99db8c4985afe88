#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::execrunner {

// What a child is started with. Every descriptor is the daemon's and stays
// open in the daemon; the child gets input, output and error as 0, 1 and 2,
// descriptor3 as 3 when not negative, and nothing else.
struct ChildPlan {
  const char* program = nullptr;  // a path, used as it is
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: the daemon's
  int input = -1;             // negative: /dev/null
  int output = -1;
  int error = -1;
  int descriptor3 = -1;
  // Ids the child takes before its working directory or anything of the
  // command: supplementary groups, then the group (real, effective, saved),
  // then the user likewise, so nothing it runs can take root back. groups
  // points at groupCount ids that outlive the start.
  bool switchIds = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t groupCount = 0;
};

// A child cloneStart started; it runs the program.
struct ClonedChild {
  pid_t pid = 0;
  UniqueFd pidfd;  // close-on-exec
};

// Starts plan's program in a new process group inside the control group whose
// directory descriptor is group, so that it and everything it forks belong
// there from its first instruction; with a negative group, where the daemon
// is (the start of a child that changes ids, which posix_spawn cannot do).
// Default dispositions for every signal and an empty signal mask, as the
// posix_spawn path gives. Where the machine allows (x86-64), the child shares
// the daemon's memory until it execs, as vfork does; elsewhere, or when
// shareMemory is false, it gets a copy. Either way the caller is suspended
// until the child has exec'd or died. Outside a group, where clone3 is
// missing (an old kernel, a system call filter) the older clone starts the
// child with a copy of memory.
//
// Fails in one of two ways, which ChildFailed tells apart: nothing started
// (no memory for the child's stack, clone3 refused: "mmap: ...",
// "clone3: ..."), or the child started and failed before its program ran;
// that child has been reaped. Its descriptors or its exec failing is the bare
// errno posix_spawn would report; its working directory or its ids a path
// error that names them ("chdir DIR: ...", "run as uid N: setresuid: ..."),
// since only the child, with the ids it took, can tell.
Result<ClonedChild> cloneStart(const ChildPlan& plan, int group, bool shareMemory = true);

// Whether a cloneStart error is the child's own failure rather than a start
// that never happened.
inline bool ChildFailed(const Error& e) { return e.cls() == Error::Class::kErrno || e.cls() == Error::Class::kPath; }

}  // namespace vizidu::execrunner
