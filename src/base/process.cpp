/*
 * Reaps one child by pid and returns waitpid's raw status, not an exit code.
 */
#include "base/process.h"

#include <sys/wait.h>

#include "base/fd.h"

namespace vizidu {

Result<int> WaitChild(pid_t pid) {
  int status = 0;
  if (RetryEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return Fail(Error::fromErrno(errno));
  return status;
}

}  // namespace vizidu
