#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "execrunner/runner.h"
#include "jobs/forker.h"
#include "jobs/job.h"
#include "jobs/launch.h"
#include "jobs/store.h"

namespace vizidu::jobs {

struct JobsOptions {
  uint64_t outputBytes = 64ull << 20;  // kept of each stream, at least
  size_t kept = 1000;                  // ended jobs kept
  MonitorLauncher launcher;
};

// What the daemon starts as a job: the plan of an exec request.
struct JobSpec {
  std::vector<std::string> command;  // as requested
  json::Value report;                // cwd, environments, runtime
  std::vector<std::string> envNames;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // complete
  std::string cwd;               // empty: the daemon's own
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<execrunner::RunAs> user;  // none: the daemon's ids
  // A container run, for the program's container runner (variable values
  // included: it goes to the monitor over its socket only); null: the host.
  json::Value container;
  // Called once if the monitor finds the container without sh (while this
  // daemon follows the job).
  std::function<void()> shellMissing;
};

// The daemon's jobs: every job of the data directory, running ones followed
// through their monitors' sockets by one thread (which sleeps while nothing
// happens), ended ones answered from their records, the oldest ended
// forgotten past the limit. Thread-safe: mu_ guards the table, each job
// guards itself, and no path holds both.
class Jobs {
 public:
  // Takes the jobs directory of dataDir (one daemon at a time: a second
  // one gets the RuntimeError this returns), finds every job in it (a
  // damaged record is skipped, with a line to warn), and starts following
  // the running ones.
  static Result<std::unique_ptr<Jobs>> Open(const std::string& dataDir, JobsOptions options,
                                            const std::function<void(const std::string&)>& warn);
  ~Jobs();

  // Starts a job and answers its status once the command has started (or
  // failed to start: an ended job with 127). Fails with the OS error of a
  // record that cannot be made, with nothing started.
  Result<json::Value> Start(const JobSpec& spec);
  // The job, or the KeyError "unknown job: ID".
  Result<std::shared_ptr<Job>> Find(const std::string& id);
  // Ends a running job as a time-out would and answers its ended status;
  // an ended job's status unchanged.
  Result<json::Value> Cancel(const std::string& id);
  // Forgets an ended job and its output.
  Result<json::Value> Remove(const std::string& id);
  // Statuses, oldest first; running only, ended only, or all.
  json::Value List(std::optional<bool> running);
  // How many jobs are known (for tests and figures).
  size_t Count();

 private:
  Jobs(Store store, UniqueFd lock, JobsOptions options, UniqueFd epoll, UniqueFd wake);
  void load(const std::function<void(const std::string&)>& warn);
  std::shared_ptr<Job> adopt(const std::string& id, const std::function<void(const std::string&)>& warn);
  void follow(const std::shared_ptr<Job>& job);
  void watchChild(pid_t pid, UniqueFd pidfd);
  void loop();
  void onReadable(int fd);
  void ended(const std::shared_ptr<Job>& job);
  void trim();
  // Waits until the monitor says the command started (or the job ended, or
  // the monitor is gone), then attaches conn to the job.
  void handshake(Job& job, UniqueFd conn);

  const Store store_;
  const UniqueFd lock_;
  const JobsOptions options_;
  const UniqueFd epoll_;
  const UniqueFd wake_;  // eventfd: stop
  // Where monitors need no scope unit, they are forked by a helper.
  const std::unique_ptr<MonitorForker> forker_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // GUARDED_BY(mu_)
  // What the thread watches, by descriptor: a monitor's connection (job
  // set) or a monitor that is the daemon's child, to reap (pid set).
  struct Watched {
    std::shared_ptr<Job> job;
    pid_t pid = 0;
    UniqueFd pidfd;
  };
  std::unordered_map<int, Watched> watched_;  // GUARDED_BY(mu_)
  std::vector<std::string> endedOrder_;       // GUARDED_BY(mu_): ended jobs, oldest end first
  std::thread thread_;
};

}  // namespace vizidu::jobs
