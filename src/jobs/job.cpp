/*
 * Tracks one job from the news its monitor sends and the end recorded in the job's directory, and
 * answers status and output requests from that. Bytes from the connection go through TakeMessages,
 * its closing through MonitorGone; either can set end_, whose totals then replace the live counts.
 * A change advances changes_ and wakes the sleepers in WaitChange and WaitEnd. mu_ guards this
 * state, but ReadSpool and outside callbacks run without it.
 */
#include "jobs/job.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include "base/keyed_gate.h"
#include "execrunner/cgroup_fs.h"
#include "jobs/link.h"
#include "jobs/store.h"

namespace vizidu::jobs {

json::Value Job::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  json::Value s = record_.report;  // cwd, environments, runtime
  json::Value command = json::Value::array();
  for (const std::string& c : record_.command) command.push_back(c);
  s["command"] = std::move(command);
  s["job_id"] = record_.id;
  s["started_ns"] = record_.startedNs;
  s["state"] = end_ ? "ended" : "running";
  s["stdout_bytes"] = end_ ? end_->stdoutBytes : out_;
  s["stderr_bytes"] = end_ ? end_->stderrBytes : err_;
  if (end_) {
    s["ended_ns"] = end_->endedNs;
    s["returncode"] = end_->returncode;
    if (end_->cancelled) s["cancelled"] = true;
    if (end_->lost) s["lost"] = true;
    if (end_->timedOut) s["timed_out"] = true;
  }
  return s;
}

bool Job::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return !end_;
}

std::optional<JobEnd> Job::End() {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

uint64_t Job::Changes() {
  std::lock_guard<std::mutex> lock(mu_);
  return changes_;
}

void Job::WaitChange(uint64_t seen, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_until(lock, until, [&] { return changes_ != seen; });
}

bool Job::WaitEnd(std::optional<Clock::time_point> until, const std::function<bool()>& gone) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Each sleep lasts at most kGatePoll, or less when until is nearer, so that gone is asked
      // regularly, after the lock is released.
      Clock::time_point step = Clock::now() + kGatePoll;
      if (until && *until < step) step = *until;
      changed_.wait_until(lock, step, [&] { return end_.has_value(); });
      if (end_) return true;
    }
    if ((until && Clock::now() >= *until) || (gone && gone())) return false;
  }
}

Result<Output> Job::Read(std::string_view stream, uint64_t offset, size_t length) {
  uint64_t total;
  std::optional<JobEnd> end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The end and the total are taken together, so eof is not judged by a total still growing.
    // With the job ended at 100 bytes, a piece whose next is 100 is the last; while it runs, the
    // same piece is not.
    end = end_;
    total = stream == "stdout" ? (end ? end->stdoutBytes : out_) : (end ? end->stderrBytes : err_);
  }
  Result<Piece> piece = ReadSpool(dir_.get(), stream, offset, length, total);
  if (!piece) return Fail(piece.error());
  Output out{std::move(*piece)};
  out.eof = end && out.piece.next >= total;
  return out;
}

Result<Output> Job::ReadWaiting(std::string_view stream, uint64_t offset, size_t length, Clock::time_point until,
                                const std::function<bool()>& gone) {
  for (;;) {
    // The count is taken before the read: output reported between the read and the wait changes
    // it, and WaitChange then returns at once.
    uint64_t seen = Changes();
    Result<Output> out = Read(stream, offset, length);
    if (!out || !out->piece.data.empty() || out->eof || !Running() || Clock::now() >= until) return out;
    if (gone && gone()) return out;
    WaitChange(seen, std::min(until, Clock::now() + kGatePoll));
  }
}

bool Job::TakeMessages(std::string_view bytes) {
  // Called with no lock held: it reaches into what the program keeps of
  // containers.
  std::function<void()> shellMissing;
  bool ended = takeMessages(bytes, shellMissing);
  if (shellMissing) shellMissing();
  return ended;
}

void Job::OnShellMissing(std::function<void()> call) {
  std::lock_guard<std::mutex> lock(mu_);
  shellMissing_ = std::move(call);
}

bool Job::takeMessages(std::string_view bytes, std::function<void()>& shellMissing) {
  std::lock_guard<std::mutex> lock(mu_);
  partial_.append(bytes);
  size_t used = 0;
  bool ended = false;
  // A read may end in mid-line. Whole lines are consumed and used stops just past the last
  // newline, so the tail waits in partial_ for its rest.
  for (size_t nl; (nl = partial_.find('\n', used)) != std::string::npos; used = nl + 1) {
    std::string_view line(partial_.data() + used, nl - used);
    if (line.empty()) continue;
    if (line[0] == kProgress && line.size() > 2) {
      uint64_t out = 0, err = 0;
      // Two bytes, the kind and a separator, precede the numbers. From "120 7" out becomes 120,
      // and err is parsed from one past where that number stopped, giving 7. Both must parse or
      // neither is stored.
      const char* p = line.data() + 2;
      const char* e = line.data() + line.size();
      auto r1 = std::from_chars(p, e, out);
      auto r2 = std::from_chars(r1.ptr + 1 <= e ? r1.ptr + 1 : e, e, err);
      if (r1.ec == std::errc() && r2.ec == std::errc() && !end_) {
        out_ = out;
        err_ = err;
      }
    } else if (line[0] == kStarted) {
      started_ = true;
    } else if (line[0] == kNoShell) {
      // Moved out and cleared, so a second such line finds nothing to call; TakeMessages calls it
      // once mu_ is released.
      shellMissing = std::move(shellMissing_);
      shellMissing_ = nullptr;
    } else if (line[0] == kEnded) {
      ended = loadEndLocked();
    }
  }
  partial_.erase(0, used);
  ++changes_;
  changed_.notify_all();
  return ended;
}

bool Job::MonitorGone() {
  std::lock_guard<std::mutex> lock(mu_);
  conn_.reset();
  // An end already taken from a message was reported then; returning false keeps the caller from
  // handling it twice.
  if (end_) return false;
  // The directory is asked first, since the monitor may have recorded an end that no message
  // announced.
  if (!loadEndLocked()) recordLostLocked();
  return true;
}

bool Job::LoadEnd() {
  std::lock_guard<std::mutex> lock(mu_);
  return loadEndLocked();
}

bool Job::Settled() {
  std::lock_guard<std::mutex> lock(mu_);
  return started_ || end_;
}

bool Job::SendCancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (end_ || !conn_) return false;
  const char line[] = {kCancel, '\n'};
  // Sent under mu_, so MonitorGone cannot close the descriptor meanwhile; MSG_NOSIGNAL makes a
  // closed peer a failed send instead of a SIGPIPE.
  return ::send(conn_.get(), line, sizeof line, MSG_NOSIGNAL) == sizeof line;
}

void Job::Attach(UniqueFd conn) {
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = std::move(conn);
}

int Job::ConnFd() {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_.get();
}

// The end from the job's directory, if the monitor has recorded one.
bool Job::loadEndLocked() {
  if (end_) return true;
  Result<std::optional<JobEnd>> end = ReadEnd(dir_.get());
  if (!end || !*end) return false;
  endLocked(**end);
  return true;
}

void Job::endLocked(const JobEnd& end) {
  end_ = end;
  ++changes_;
  changed_.notify_all();
}

// The monitor left without recording an end (killed, or the machine went
// down): the job is over, what it left running is killed, and its end says
// so. Never run again.
void Job::recordLostLocked() {
  KillRecordedGroup(dir_.get());
  JobEnd end;
  end.returncode = -1;
  end.lost = true;
  end.endedNs = NowNs();
  // The spool can hold more than the monitor last reported, so the larger figure counts: 4096
  // reported and 5000 spooled give 5000.
  end.stdoutBytes = std::max(out_, SpoolEnd(dir_.get(), "stdout"));
  end.stderrBytes = std::max(err_, SpoolEnd(dir_.get(), "stderr"));
  (void)WriteEnd(dir_.get(), end);
  endLocked(end);
}

void KillRecordedGroup(int jobDir) {
  Result<std::string> path = ReadAt(jobDir, kGroupFile);
  if (!path) return;
  while (!path->empty() && path->back() == '\n') path->pop_back();
  // Only an absolute path is used, as open would resolve a relative one against the daemon's
  // working directory.
  if (path->empty() || path->front() != '/') return;
  UniqueFd group(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (group) execrunner::KillCgroup(group.get(), ::faccessat(group.get(), "cgroup.kill", F_OK, 0) == 0);
}

}  // namespace vizidu::jobs
