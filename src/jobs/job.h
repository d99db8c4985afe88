#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "jobs/records.h"
#include "jobs/spool.h"

namespace vizidu::jobs {

using Clock = std::chrono::steady_clock;

// What a read of a job's output found, and whether that was the last of it:
// the job has ended and nothing lies past next.
struct Output {
  Piece piece;
  bool eof = false;
};

// One job as the daemon knows it: its record, its end once there is one,
// and while it runs the connection to its monitor and the byte counts it
// last heard. Every mutable member is guarded by mu_; waiters sleep on
// changed_, which is signalled at every change (progress, the end).
class Job {
 public:
  Job(JobRecord record, UniqueFd dir) : record_(std::move(record)), dir_(std::move(dir)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string& Id() const { return record_.id; }
  const JobRecord& Record() const { return record_; }

  // The status object: members in byte order as the wire has them.
  json::Value Status();
  bool Running();
  std::optional<JobEnd> End();

  // How many changes have been seen; WaitChange sleeps until the count
  // passes seen, or until.
  uint64_t Changes();
  void WaitChange(uint64_t seen, Clock::time_point until);
  // Waits until the job has ended, until passes, or gone says the
  // requester has gone (asked every kGatePoll); whether it has ended.
  bool WaitEnd(std::optional<Clock::time_point> until, const std::function<bool()>& gone);

  // Up to length bytes of stream ("stdout" or "stderr") from offset.
  Result<Output> Read(std::string_view stream, uint64_t offset, size_t length);
  // The same, waiting while nothing lies past offset and the job runs, at
  // most until, or until gone says so.
  Result<Output> ReadWaiting(std::string_view stream, uint64_t offset, size_t length, Clock::time_point until,
                             const std::function<bool()>& gone);

  // For the job table: the monitor connection's news. Each returns whether
  // the job has now ended.
  bool TakeMessages(std::string_view bytes);  // lines read from the monitor
  bool MonitorGone();                         // its connection closed
  // Takes the end the monitor recorded, if there is one; whether there is.
  bool LoadEnd();
  // Whether the monitor has said that the command started (or the job ended).
  bool Settled();
  // Sends cancel to the monitor; false when there is no monitor to tell.
  bool SendCancel();
  // What to call (once) when the monitor says the job's container has no sh.
  void OnShellMissing(std::function<void()> call);
  // The connection, set once attached; taken back when the job ends.
  void Attach(UniqueFd conn);
  int ConnFd();

 private:
  bool takeMessages(std::string_view bytes, std::function<void()>& shellMissing);
  bool loadEndLocked();  // REQUIRES(mu_)
  void endLocked(const JobEnd& end);  // REQUIRES(mu_)
  void recordLostLocked();  // REQUIRES(mu_)

  const JobRecord record_;
  const UniqueFd dir_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<JobEnd> end_;  // GUARDED_BY(mu_)
  uint64_t out_ = 0;           // GUARDED_BY(mu_)
  uint64_t err_ = 0;           // GUARDED_BY(mu_)
  uint64_t changes_ = 0;       // GUARDED_BY(mu_)
  bool started_ = false;       // GUARDED_BY(mu_)
  UniqueFd conn_;              // GUARDED_BY(mu_)
  std::string partial_;        // GUARDED_BY(mu_): a message line not yet whole
  std::function<void()> shellMissing_;  // GUARDED_BY(mu_)
};

// Kills what is left in the control group recorded in a job's directory, if
// any: a job whose monitor is gone must leave nothing running.
void KillRecordedGroup(int jobDir);

}  // namespace vizidu::jobs
