#pragma once

// The run loop shared by ExecuteBounded and RunCollect: how a run is ended
// (Control), the deadline on its own thread (Watchdog), and reading both
// pipes and the leader's exit (Collector). Internal to the module.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "execrunner/run_group.h"
#include "execrunner/runner.h"

namespace vizidu::execrunner {

using Clock = std::chrono::steady_clock;

// The child's process group, its control group when it has one, and how the
// run was ended. Both are killed only while the leader is unreaped: after
// that its pid, and so the process group id, may belong to an unrelated
// process, and the control group is released as soon as the leader is
// reaped. Shared by the calling thread and the watchdog; every member is
// guarded by mu_.
class Control {
 public:
  Control(pid_t pid, RunGroup& group) : pid_(pid), group_(group) {}

  void Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    killLocked();
    cancelled_ = true;
  }
  // The deadline has passed. A cancelled run stays cancelled, and a leader
  // reaped in time is no time-out even if the watchdog wakes just after.
  void Expire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_ || timedOut_ || reaped_) return;
    killLocked();
    timedOut_ = true;
  }
  // Ends a run that cannot go on: kills the group and reaps the leader.
  void Abandon() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      killLocked();
    }
    (void)Reap();
  }
  // Waits for the leader (it has exited when pidfd says so): its wait status,
  // or the bare errno of waitpid.
  Result<int> Reap() {
    Result<int> status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reaped_ = true;
      status = WaitChild(pid_);
    }
    // Once reaped_ is set no kill touches the group, so it is let go
    // outside the lock.
    group_.Release();
    return status;
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mu_);
    return timedOut_;
  }

 private:
  // The process group as the protocol says, and the control group for what
  // left it (a setsid, a double fork).
  void killLocked() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    group_.Kill();
  }

  std::mutex mu_;
  const pid_t pid_;
  RunGroup& group_;
  bool reaped_ = false;
  bool cancelled_ = false;
  bool timedOut_ = false;
};

// Fires the deadline from its own thread, so it holds even while the calling
// thread is blocked in an output callback.
class Watchdog {
 public:
  Watchdog(Control& control, Clock::time_point deadline)
      : thread_([this, &control, deadline] { watch(control, deadline); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void watch(Control& control, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_until(lock, deadline, [this] { return stop_; })) return;
    lock.unlock();
    control.Expire();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;  // last: starts once the members above exist
};

// Where the bytes read from the child go: stream 0 is stdout, 1 stderr.
class Sink {
 public:
  virtual void Take(int stream, std::string_view chunk) = 0;

 protected:
  ~Sink() = default;
};

// A started child and the daemon's ends of its pipes.
struct Child {
  pid_t pid = 0;
  UniqueFd pidfd;       // when the start made one
  UniqueFd output[2];   // stdout, stderr
  UniqueFd stdinWrite;  // held until the run has ended (HoldInput)
  RunGroup group;       // empty: contained by its process group only
};

// When the run loop stops reading.
enum class Until {
  kLeaderExits,  // then only what is already in the pipes is read
  kOutputEnds,   // both pipes closed as well, unless the group was killed
};

// Reads both pipes and the leader's exit on the calling thread.
class Collector {
 public:
  Collector(Control& control, UniqueFd pidfd, std::optional<Clock::time_point> deadline, Sink& sink, Until until)
      : control_(control), pidfd_(std::move(pidfd)), deadline_(deadline), sink_(sink), until_(until),
        buf_(std::make_unique_for_overwrite<char[]>(kChunkSize)) {}

  // A descriptor whose readability cancels the run; -1: none.
  void CancelOn(int fd) { cancelFd_ = fd; }

  // Returns the leader's wait status once it is reaped, or the call that
  // failed ("poll", "wait") as a syscall error. The output the leader left
  // behind has been read by then.
  Result<int> Run(Child& child) {
    Result<int> status = collect(child.output);
    for (int i = 0; i < 2; ++i) drain(i, child.output[i]);
    return status;
  }
  // The first failed read as a syscall error ("read: ..."); that stream
  // ended there.
  const Result<void>& Reads() const { return reads_; }

 private:
  Result<int> collect(UniqueFd* output) {
    for (;;) {
      pollfd fds[4];
      int owner[2] = {};
      nfds_t n = 0;
      for (int i = 0; i < 2; ++i) {
        if (!output[i]) continue;
        owner[n] = i;
        fds[n++] = {output[i].get(), POLLIN, 0};
      }
      if (exited_ && (n == 0 || until_ == Until::kLeaderExits || killed())) return reap();
      const nfds_t streams = n;
      const bool watchCancel = cancelFd_ >= 0 && !killed();
      if (watchCancel) fds[n++] = {cancelFd_, POLLIN, 0};
      if (!exited_) fds[n++] = {pidfd_.get(), POLLIN, 0};
      timespec left;
      if (!timeLeft(&left)) continue;
      // EINTR goes round the loop rather than straight back into ppoll, so
      // the wait left is worked out again.
      int ready = ::ppoll(fds, n, deadline_ ? &left : nullptr, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return pollFailed(errno);  // nothing can be watched any more: end the run rather than spin
      for (nfds_t i = 0; i < streams; ++i) {
        if (fds[i].revents != 0) readChunk(owner[i], output[owner[i]]);
      }
      nfds_t next = streams;
      if (watchCancel && fds[next++].revents != 0) control_.Cancel();
      if (next < n && fds[next].revents != 0) exited_ = true;
    }
  }

  bool killed() { return control_.TimedOut() || control_.Cancelled(); }

  Result<int> reap() {
    Result<int> status = control_.Reap();
    if (!status) return Fail(Error::syscall("wait", status.error().errnum()));
    return status;
  }

  Result<int> pollFailed(int err) {
    control_.Abandon();
    return Fail(Error::syscall("poll", err));
  }

  // The wait until the deadline. Once the deadline has fired (or the run was
  // cancelled) there is none left to watch and the wait is unbounded; a
  // deadline that has just passed fires here and returns false.
  bool timeLeft(timespec* left) {
    if (deadline_ && killed()) deadline_.reset();
    if (!deadline_) return true;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - Clock::now()).count();
    if (ns <= 0) {
      control_.Expire();
      return false;
    }
    *left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return true;
  }

  // One read; the stream ends at end of file or on an error. ReadSome's
  // count-or-negative-errno is taken as it is: this runs once per chunk of
  // output, and only a failure becomes an Error.
  void readChunk(int stream, UniqueFd& fd) {
    ssize_t got = ReadSome(fd.get(), buf_.get(), kChunkSize);
    if (got > 0) {
      sink_.Take(stream, std::string_view(buf_.get(), static_cast<size_t>(got)));
      return;
    }
    if (got < 0 && reads_) reads_ = Fail(Error::syscall("read", static_cast<int>(-got)));
    fd.reset();
  }

  // Reads what is already buffered, then lets go: a descendant that keeps the
  // pipe open and writing must not hold the run once its leader is gone.
  void drain(int stream, UniqueFd& fd) {
    if (!fd) return;
    int avail = 0;
    if (::ioctl(fd.get(), FIONREAD, &avail) != 0) avail = 0;
    while (avail > 0) {
      ssize_t got = ReadSome(fd.get(), buf_.get(), std::min<size_t>(static_cast<size_t>(avail), kChunkSize));
      if (got <= 0) break;
      sink_.Take(stream, std::string_view(buf_.get(), static_cast<size_t>(got)));
      avail -= static_cast<int>(got);
    }
    fd.reset();
  }

  Control& control_;
  UniqueFd pidfd_;
  std::optional<Clock::time_point> deadline_;
  Sink& sink_;
  const Until until_;
  std::unique_ptr<char[]> buf_;
  int cancelFd_ = -1;
  bool exited_ = false;  // pidfd said the leader has exited
  Result<void> reads_;
};

}  // namespace vizidu::execrunner
