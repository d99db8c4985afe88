#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "execrunner/runner.h"
#include "base/json.h"

namespace vizidu::jobs {

// What a monitor is told when it starts, on the descriptor it is given:
// everything it needs to run its job, variable values included, which is why
// it never travels on a command line or through a file.
struct MonitorConfig {
  std::string jobId;
  std::string dir;  // the job's directory, absolute
  std::vector<std::string> argv;
  std::vector<std::string> env;  // KEY=VALUE, complete
  std::string cwd;               // where the command starts, absolute
  std::optional<int64_t> timeoutNs;
  uint64_t keepBytes = 0;  // per stream
  bool group = false;      // the monitor has a control group of its own to make the command's below
  std::optional<execrunner::RunAs> user;  // none: the monitor's (the daemon's) ids
  // A container run, as the daemon's container runner reads it (argv, env
  // and cwd are then unused); null for a run on the host.
  json::Value container;
};

// The descriptors that go with the configuration, in this order.
struct MonitorFds {
  UniqueFd listener;  // the job's socket, listening
  // The job's directory, which takes its name while the monitor starts.
  UniqueFd dir;
  // The control group the command starts in, made by the daemon for a
  // monitor that has no group of its own to make it below; may be absent.
  UniqueFd commandGroup;
};

// One JSON line, the descriptors attached. Fails with the bare errno.
Result<void> SendConfig(int sock, const MonitorConfig& config, const MonitorFds& fds);
// A plain error for what cannot be read or understood.
Result<MonitorConfig> ReceiveConfig(int sock, MonitorFds& fds);

// The lines a monitor writes to a daemon connected to it: the command has
// started; every byte counted so far of stdout and stderr; the job's
// container has no sh; the end is on stable storage. And the ones it reads:
// cancel, and (from the daemon that started it, once) the job's record is
// whole on stable storage. A job whose starting daemon goes before that is
// cancelled: no daemon would ever find it.
inline constexpr char kStarted = 'S';
inline constexpr char kProgress = 'P';
inline constexpr char kEnded = 'E';
inline constexpr char kCancel = 'K';
inline constexpr char kRecorded = 'R';
inline constexpr char kNoShell = 'N';

}  // namespace vizidu::jobs
