#include "execrunner/runner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "execrunner/spawner.h"

namespace vizidu::execrunner {
namespace {

using Clock = std::chrono::steady_clock;

ExecResult startFailure(std::string text) {
  ExecResult r;
  r.ReturnCode = 127;
  r.Stderr = std::move(text);
  r.StartFailed = true;
  return r;
}

// The vectors posix_spawn takes, pointing into the caller's strings.
struct Prepared {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: inherit the daemon's environment
};

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string_view searchPathFor(const ExecOptions& o) {
  if (o.SearchPath) return *o.SearchPath;
  for (const std::string& entry : o.Env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  const char* own = ::getenv("PATH");
  return own != nullptr ? own : "";
}

// Fills p, or returns the text of a start failure.
std::optional<std::string> prepare(const ExecOptions& o, Prepared& p) {
  if (o.Argv.empty()) return "exec: no command";
  if (std::any_of(o.Argv.begin(), o.Argv.end(), holdsNul)) return "exec: argument contains a NUL character";
  if (std::any_of(o.Env.begin(), o.Env.end(), holdsNul)) return "exec: environment entry contains a NUL character";
  if (holdsNul(o.Dir)) return "chdir: directory name contains a NUL character";
  const std::string& name = o.Argv.front();
  if (name.find('/') != std::string::npos) {
    p.program = name;
  } else {
    std::optional<std::string> found = FindInSearchPath(name, searchPathFor(o));
    if (!found) return "exec: \"" + name + "\": executable file not found in $PATH";
    p.program = std::move(*found);
  }
  p.argv.reserve(o.Argv.size() + 1);
  for (const std::string& a : o.Argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  if (!o.Env.empty()) {
    p.envp.reserve(o.Env.size() + 1);
    for (const std::string& e : o.Env) p.envp.push_back(const_cast<char*>(e.c_str()));
    p.envp.push_back(nullptr);
  }
  return std::nullopt;
}

// posix_spawn reports a failed chdir and a failed exec alike; the directory
// is looked at again only to name the right one.
std::string spawnFailureText(const ExecOptions& o, const std::string& program, int err) {
  if (!o.Dir.empty()) {
    struct stat st;
    if (::stat(o.Dir.c_str(), &st) != 0) return Error::path("chdir", o.Dir, errno).text();
    if (!S_ISDIR(st.st_mode)) return Error::path("chdir", o.Dir, ENOTDIR).text();
  }
  return Error::path("exec", program, err).text();
}

// The child's process group and how the run was ended. The group is killed
// only while its leader is unreaped: after that its pid, and so the group id,
// may belong to an unrelated process. Shared by the calling thread and the
// watchdog; every member is guarded by mu_.
class Control {
 public:
  explicit Control(pid_t pid) : pid_(pid) {}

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
  void Kill() {
    std::lock_guard<std::mutex> lock(mu_);
    killLocked();
  }
  // Waits for the leader (it has exited when pidfd says so); 0 or an errno.
  int Reap(int* status) {
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
    for (;;) {
      if (::waitpid(pid_, status, 0) == pid_) return 0;
      if (errno != EINTR) return errno;
    }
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
  void killLocked() {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  std::mutex mu_;
  const pid_t pid_;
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

struct Stream {
  std::string_view name;
  UniqueFd fd;  // invalid once the stream is finished
  std::string* capture;  // null when capture is off
  bool* truncated;
};

// Reads both pipes and the leader's exit on the calling thread.
class Collector {
 public:
  Collector(const ExecOptions& o, Control& control, UniqueFd pidfd, std::optional<Clock::time_point> deadline)
      : o_(o), control_(control), pidfd_(std::move(pidfd)), deadline_(deadline),
        buf_(std::make_unique_for_overwrite<char[]>(kChunkSize)) {}

  // Returns 0 and the wait status once the leader is reaped, or an errno when
  // waiting failed. The output the leader left behind has been read by then.
  int Run(Stream* streams, int* status) {
    int err = collect(streams, status);
    for (int i = 0; i < 2; ++i) drain(streams[i]);
    return err;
  }

 private:
  int collect(Stream* streams, int* status) {
    for (;;) {
      pollfd fds[3];
      Stream* owner[2] = {};
      nfds_t n = 0;
      for (int i = 0; i < 2; ++i) {
        if (!streams[i].fd) continue;
        owner[n] = &streams[i];
        fds[n++] = {streams[i].fd.get(), POLLIN, 0};
      }
      fds[n++] = {pidfd_.get(), POLLIN, 0};
      timespec left;
      if (!timeLeft(&left)) continue;
      int ready = ::ppoll(fds, n, deadline_ ? &left : nullptr, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        // Nothing can be watched any more: end the run rather than spin.
        int err = errno;
        control_.Kill();
        (void)control_.Reap(status);
        return err;
      }
      for (nfds_t i = 0; i + 1 < n; ++i) {
        if (fds[i].revents != 0) readChunk(*owner[i]);
      }
      if (fds[n - 1].revents != 0) return control_.Reap(status);
    }
  }

  // The wait until the deadline. Once the deadline has fired (or the run was
  // cancelled) there is none left to watch and the wait is unbounded; a
  // deadline that has just passed fires here and returns false.
  bool timeLeft(timespec* left) {
    if (deadline_ && (control_.TimedOut() || control_.Cancelled())) deadline_.reset();
    if (!deadline_) return true;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline_ - Clock::now()).count();
    if (ns <= 0) {
      control_.Expire();
      return false;
    }
    *left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return true;
  }

  void deliver(Stream& s, size_t len) {
    std::string_view chunk(buf_.get(), len);
    if (o_.Callback) o_.Callback(s.name, chunk);
    if (s.capture == nullptr) return;
    size_t room = kCaptureLimit - s.capture->size();
    if (len > room) {
      *s.truncated = true;
      len = room;
    }
    s.capture->append(buf_.get(), len);
  }

  // One read; the stream ends at end of file or on an error.
  void readChunk(Stream& s) {
    ssize_t got = ReadSome(s.fd.get(), buf_.get(), kChunkSize);
    if (got > 0) deliver(s, static_cast<size_t>(got));
    else s.fd.reset();
  }

  // Reads what is already buffered, then lets go: a descendant that keeps the
  // pipe open and writing must not hold the run once its leader is gone.
  void drain(Stream& s) {
    if (!s.fd) return;
    int avail = 0;
    if (::ioctl(s.fd.get(), FIONREAD, &avail) != 0) avail = 0;
    while (avail > 0) {
      ssize_t got = ReadSome(s.fd.get(), buf_.get(), std::min<size_t>(static_cast<size_t>(avail), kChunkSize));
      if (got <= 0) break;
      deliver(s, static_cast<size_t>(got));
      avail -= static_cast<int>(got);
    }
    s.fd.reset();
  }

  const ExecOptions& o_;
  Control& control_;
  UniqueFd pidfd_;
  std::optional<Clock::time_point> deadline_;
  std::unique_ptr<char[]> buf_;
};

// A started child and the daemon's ends of its output pipes.
struct Child {
  pid_t pid = 0;
  UniqueFd stdoutRead;
  UniqueFd stderrRead;
  UniqueFd stdinWrite;  // held until the run has ended (HoldInput)
};

// Starts the child, or returns the text of a start failure.
std::optional<std::string> start(const ExecOptions& o, std::optional<Clock::time_point> deadline, Child& child) {
  Prepared p;
  if (std::optional<std::string> failure = prepare(o, p)) return failure;
  Result<Pipe> outPipe = MakePipe();
  if (!outPipe) return Error::syscall("pipe", outPipe.error().errnum()).text();
  Result<Pipe> errPipe = MakePipe();
  if (!errPipe) return Error::syscall("pipe", errPipe.error().errnum()).text();
  Pipe inPipe;
  if (o.HoldInput) {
    Result<Pipe> made = MakePipe();
    if (!made) return Error::syscall("pipe", made.error().errnum()).text();
    inPipe = std::move(*made);
  }
  if (deadline && Clock::now() >= *deadline) return "context deadline exceeded";

  Spawner spawner;
  spawner.SetOutput(outPipe->write.get(), errPipe->write.get());
  if (inPipe.read) spawner.SetInput(inPipe.read.get());
  if (o.Descriptor3 >= 0) spawner.SetDescriptor3(o.Descriptor3);
  if (!o.Dir.empty()) spawner.SetDir(o.Dir.c_str());
  int rc = spawner.Spawn(p.program.c_str(), p.argv.data(), p.envp.empty() ? environ : p.envp.data(), &child.pid);
  if (rc != 0) return spawnFailureText(o, p.program, rc);
  child.stdoutRead = std::move(outPipe->read);
  child.stderrRead = std::move(errPipe->read);
  child.stdinWrite = std::move(inPipe.write);
  return std::nullopt;
}

void normaliseLineEnds(std::string& s) {
  size_t out = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    s[out++] = s[i];
  }
  s.resize(out);
}

std::optional<Clock::time_point> deadlineFor(const ExecOptions& o) {
  if (!o.Timeout) return std::nullopt;
  Clock::time_point now = Clock::now();
  // A limit too far away to represent is no limit.
  if (*o.Timeout > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(*o.Timeout);
}

void classify(ExecResult& r, Control& control, int waitErr, int status, std::optional<Clock::time_point> deadline) {
  if (control.Cancelled()) {
    r.ReturnCode = 130;
    r.Cancelled = true;
  } else if (control.TimedOut() || (waitErr != 0 && deadline && Clock::now() >= *deadline)) {
    r.ReturnCode = 124;
    r.TimedOut = true;
  } else if (waitErr != 0) {
    r.ReturnCode = 1;
  } else if (WIFEXITED(status)) {
    r.ReturnCode = WEXITSTATUS(status);
  } else {
    r.ReturnCode = -1;
    r.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

}  // namespace

ExecResult ExecuteBounded(const ExecOptions& o) {
  std::optional<Clock::time_point> deadline = deadlineFor(o);
  Child child;
  if (std::optional<std::string> failure = start(o, deadline, child)) return startFailure(std::move(*failure));
  Control control(child.pid);
  int status = 0;
  // Straight to the kernel: this glibc's <sys/pidfd.h> lacks C linkage for C++.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (!pidfd) {
    int e = errno;
    control.Kill();
    (void)control.Reap(&status);
    return startFailure(Error::syscall("pidfd_open", e).text());
  }
  if (o.Probe && o.Probe()) control.Cancel();

  ExecResult r;
  Stream streams[2] = {
      {"stdout", std::move(child.stdoutRead), o.Capture ? &r.Stdout : nullptr, &r.StdoutTruncated},
      {"stderr", std::move(child.stderrRead), o.Capture ? &r.Stderr : nullptr, &r.StderrTruncated},
  };
  std::optional<Watchdog> watchdog;
  if (o.Callback && deadline && !control.Cancelled()) {
    try {
      watchdog.emplace(control, *deadline);
    } catch (const std::system_error& e) {
      control.Kill();
      (void)control.Reap(&status);
      return startFailure(std::string("thread: ") + SystemMessage(e.code().value()));
    }
  }
  int waitErr = Collector(o, control, std::move(pidfd), deadline).Run(streams, &status);
  watchdog.reset();
  classify(r, control, waitErr, status, deadline);
  normaliseLineEnds(r.Stdout);
  normaliseLineEnds(r.Stderr);
  return r;
}

}  // namespace vizidu::execrunner
