#pragma once

#include <sys/types.h>

#include <mutex>

#include "base/error.h"
#include "base/fd.h"
#include "jobs/launch.h"
#include "jobs/monitor.h"

namespace vizidu::jobs {

// Monitors forked by a helper instead of started from the program file:
// the helper is this binary's monitor subcommand in its forking mode,
// started once (again if it goes), which loads the program and its
// libraries once and then only forks, so a job's start costs a fork
// rather than an exec and the loading of every library. It runs nothing
// else and never execs; its children are the monitors, which it reaps. It
// leaves when the daemon closes its socket (the daemon's exit or death),
// its monitors running on. Only where monitors need no scope unit: under
// systemd each is started by systemd-run. Thread-safe.
class MonitorForker {
 public:
  explicit MonitorForker(MonitorLauncher launcher) : launcher_(std::move(launcher)) {}
  ~MonitorForker();
  MonitorForker(const MonitorForker&) = delete;
  MonitorForker& operator=(const MonitorForker&) = delete;

  // Starts a monitor with sock as its connection to the daemon, in a
  // control group of its own below the daemon's run groups when there are
  // any, as StartMonitor does. Not the daemon's child: no pidfd. Fails
  // with the error of starting the helper or of the fork.
  Result<StartedMonitor> Start(int sock);

 private:
  Result<void> startHelperLocked();  // REQUIRES(mu_)
  void dropHelperLocked();           // REQUIRES(mu_)

  const MonitorLauncher launcher_;
  std::mutex mu_;
  UniqueFd helper_;  // GUARDED_BY(mu_): the helper's socket
  pid_t pid_ = 0;    // GUARDED_BY(mu_)
};

// The helper: forks a monitor for every request on sock (a monitor's
// connection, and the group to place it in), answers its pid, reaps the
// monitors that end, and returns 0 once the daemon has gone. In a forked
// monitor, returns the monitor's exit status instead.
int MonitorForkerMain(int sock, ContainerRunner containers);

}  // namespace vizidu::jobs
