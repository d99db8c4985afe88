#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "execrunner/run_group.h"

namespace vizidu::jobs {

// How a job's monitor is started: the program (this binary) and where it
// lives. Under systemd each monitor gets a transient scope unit of its own,
// so that stopping or restarting the daemon's service leaves it alone;
// elsewhere it starts in a control group of its own below the daemon's run
// groups, when there are any, else in the daemon's.
struct MonitorLauncher {
  std::string program;  // the binary, run with the internal subcommand
  std::string subcommand;
  std::string systemdRun;  // systemd-run, when jobs get scope units; empty: none
};

// A started monitor: the daemon's child until it ends, so the daemon reaps
// it (no pidfd: another process's child, which that one reaps); the group
// made for the job (empty under systemd, or without groups), which the
// daemon lets go once the job is under way: the monitor's own, the
// command's to be made below it, or the command's to start in.
struct StartedMonitor {
  pid_t pid = 0;
  UniqueFd pidfd;
  execrunner::RunGroup group;
  bool ownGroup = false;      // the monitor has a control group of its own
  bool commandGroup = false;  // group is for the command alone
};

// The argument vector that starts the monitor of job id: the subcommand
// alone, or behind systemd-run asking for a delegated scope unit of its own.
std::vector<std::string> MonitorArgv(const MonitorLauncher& launcher, const std::string& id);

// Starts the monitor with sock as descriptor 3 and nothing else open; its
// standard descriptors are the null device. Fails with the start's error.
Result<StartedMonitor> StartMonitor(const MonitorLauncher& launcher, const std::string& id, int sock);

// systemd-run, when this machine runs systemd (its runtime directory
// exists), the daemon is root and the program is on PATH; empty otherwise.
std::string FindSystemdRun();

}  // namespace vizidu::jobs
