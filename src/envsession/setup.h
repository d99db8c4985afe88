#pragma once

#include <string>

#include "base/error.h"
#include "envsession/spec.h"

namespace vizidu::envsession {

// What a successful setup script printed, each stream capped like any run.
struct SetupOutput {
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
};

// Runs spec.Setup as `sh -ec SETUP` on the host, whatever the runtime: sh
// found on the daemon's own PATH, the daemon's environment with spec.Env laid
// over it, the daemon's working directory, /dev/null as input. Anything but
// exit status 0 fails with "env setup failed for NAME: CAUSE", CAUSE being
// "exit status N", "signal: killed" (and the like) or why the shell could not
// start; the cause stays reachable as the wrapped error.
Result<SetupOutput> runSetup(const Spec& spec);

}  // namespace vizidu::envsession
