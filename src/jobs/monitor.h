#pragma once


#include <functional>

#include "base/json.h"
#include "execrunner/runner.h"

namespace vizidu::jobs {

// Runs a container job: spec as job.start made it, hooks the monitor's part
// of the run (output callback, cancellation, group, time limit, start
// notice), shellMissing called when the engine says the container has no sh
// (the run is then made again plain). Given by the program, which knows how
// containers are run.
using ContainerRunner = execrunner::ExecResult (*)(const json::Value& spec, const execrunner::ExecOptions& hooks,
                                                   const std::function<void()>& shellMissing);

// The job monitor: the process that holds one job's command while daemons
// come and go. It reads its configuration from sock (a socket to the daemon
// that started it, which is also that daemon's first connection), runs the
// command, writes its output to the job's spool, answers every daemon that
// connects to the job's socket (progress, the end, cancellation), enforces
// the time limit whether a daemon runs or not, and records the end on stable
// storage before it tells anyone. SIGTERM and SIGINT cancel the job (SIGHUP
// is ignored) as job.cancel does. Returns the process's exit status.
int MonitorMain(int sock, ContainerRunner containers);

}  // namespace vizidu::jobs
