#pragma once

#include <sys/types.h>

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
};

// How cloneStart went.
struct CloneOutcome {
  int cloneErr = 0;  // clone3 itself failed with this errno: nothing started
  int childErr = 0;  // the child's chdir, exec or descriptor set-up failed with this errno; it has been reaped
  pid_t pid = 0;     // the running child, when both are 0
  int pidfd = -1;    // its pidfd (close-on-exec), owned by the caller
};

// Starts plan's program in a new process group inside the control group whose
// directory descriptor is group, so that it and everything it forks belong
// there from its first instruction. Default dispositions for every signal and
// an empty signal mask, as the posix_spawn path gives. Where the machine
// allows (x86-64), the child shares the daemon's memory until it execs, as
// vfork does; elsewhere, or when shareMemory is false, it gets a copy. Either
// way the caller is suspended until the child has exec'd or died.
CloneOutcome cloneStart(const ChildPlan& plan, int group, bool shareMemory = true);

}  // namespace vizidu::execrunner
