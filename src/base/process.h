#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace vizidu {

// Waits for the child pid to end (retrying EINTR) and returns its wait
// status; fails with the bare errno of waitpid.
Result<int> WaitChild(pid_t pid);

}  // namespace vizidu
