#include "jobs/monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <thread>

#include "base/fd.h"
#include "execrunner/cgroup_fs.h"
#include "execrunner/run_group.h"
#include "execrunner/runner.h"
#include "jobs/link.h"
#include "jobs/spool.h"
#include "jobs/store.h"

namespace vizidu::jobs {
namespace {

using Clock = std::chrono::steady_clock;

// Progress goes out at most this often per connection: a waiting reader
// learns of new output within this time, and a chatty command does not turn
// into a message per chunk.
constexpr std::chrono::milliseconds kProgressEvery{10};
// How long the end waits for daemons to read it before the monitor leaves;
// it is on disk either way.
constexpr std::chrono::seconds kEndLinger{2};
// How long the monitor waits after that for the groups its run left to be
// removed.
constexpr std::chrono::seconds kGroupsLinger{10};

void post(int eventFd) {
  uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

void drainEvent(int eventFd) {
  uint64_t n;
  (void)!::read(eventFd, &n, sizeof n);
}

// What the run's thread tells the control thread, and back.
struct Shared {
  std::atomic<uint64_t> out{0};
  std::atomic<uint64_t> err{0};
  std::atomic<bool> started{false};
  std::atomic<bool> noShell{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> posted{false};
  UniqueFd wake;    // eventfd: the run's thread has news
  UniqueFd cancel;  // eventfd: the run is to be cancelled (polled by the run loop)

  void notify() {
    if (!posted.exchange(true)) post(wake.get());
  }
};

// One connected daemon. What it has been told, so each message says only
// what changed, and the latest state whenever it can take a write.
struct Connection {
  UniqueFd fd;
  bool starter = false;  // the daemon that started the job
  std::string pending;
  bool toldStarted = false;
  bool toldNoShell = false;
  bool toldEnded = false;
  uint64_t toldOut = UINT64_MAX;
  uint64_t toldErr = UINT64_MAX;
};

// The control thread: accepts daemons, tells them how the job goes, takes
// cancellations from them and from signals.
class Control {
 public:
  Control(Shared& shared, UniqueFd listener, UniqueFd first, UniqueFd signals)
      : shared_(shared), listener_(std::move(listener)), signals_(std::move(signals)) {
    add(std::move(first));
    if (!conns_.empty()) conns_.front().starter = true;
  }

  void Run() {
    std::optional<Clock::time_point> endedAt;
    for (;;) {
      bool ended = shared_.ended.load();
      if (ended && !endedAt) endedAt = Clock::now();
      bool due = Clock::now() - lastProgress_ >= kProgressEvery || ended;
      bool told = false;
      for (Connection& c : conns_) told = compose(c, due) || told;
      if (told) lastProgress_ = Clock::now();
      flushAll();
      if (ended && (allTold() || Clock::now() - *endedAt >= kEndLinger)) return;
      waitForEvents(ended);
    }
  }

 private:
  void add(UniqueFd fd) {
    if (!fd) return;
    int flags = ::fcntl(fd.get(), F_GETFL);
    (void)::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    Connection c;
    c.fd = std::move(fd);
    conns_.push_back(std::move(c));
  }

  // Whether progress was told.
  bool compose(Connection& c, bool progressDue) {
    if (!c.pending.empty()) return false;  // told when the last message has gone
    bool ended = shared_.ended.load();
    if (shared_.started.load() && !c.toldStarted) {
      c.pending += kStarted;
      c.pending += '\n';
      c.toldStarted = true;
    }
    uint64_t out = shared_.out.load(), err = shared_.err.load();
    bool told = false;
    if ((progressDue || c.toldOut == UINT64_MAX) && (out != c.toldOut || err != c.toldErr)) {
      // Appended piece by piece: a concatenation trips the optimiser's
      // overlap warning in release builds.
      c.pending += kProgress;
      c.pending.append(" ").append(std::to_string(out)).append(" ").append(std::to_string(err)).append("\n");
      c.toldOut = out;
      c.toldErr = err;
      told = true;
    }
    if (shared_.noShell.load() && !c.toldNoShell) {
      c.pending += kNoShell;
      c.pending += '\n';
      c.toldNoShell = true;
    }
    if (ended && !c.toldEnded) {
      c.pending += kEnded;
      c.pending += '\n';
      c.toldEnded = true;
    }
    return told;
  }

  void flushAll() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      Connection& c = *it;
      while (!c.pending.empty()) {
        ssize_t n = RetryEintr([&] { return ::send(c.fd.get(), c.pending.data(), c.pending.size(), MSG_NOSIGNAL); });
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          lose(c);
          break;
        }
        c.pending.erase(0, static_cast<size_t>(n));
      }
      it = c.fd ? std::next(it) : conns_.erase(it);
    }
  }

  bool allTold() const {
    for (const Connection& c : conns_) {
      if (!c.toldEnded || !c.pending.empty()) return false;
    }
    return true;
  }

  bool progressWaiting() const {
    uint64_t out = shared_.out.load(), err = shared_.err.load();
    for (const Connection& c : conns_) {
      if (c.pending.empty() && (c.toldOut != out || c.toldErr != err)) return true;
    }
    return false;
  }

  void waitForEvents(bool ended) {
    std::vector<pollfd> fds;
    fds.push_back({shared_.wake.get(), POLLIN, 0});
    fds.push_back({signals_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), static_cast<short>(ended ? 0 : POLLIN), 0});
    for (const Connection& c : conns_) {
      fds.push_back({c.fd.get(), static_cast<short>(POLLIN | (c.pending.empty() ? 0 : POLLOUT)), 0});
    }
    // Quiet means no wake-up at all: only progress not yet told sets a time.
    int timeout = -1;
    if (ended) {
      timeout = 100;
    } else if (progressWaiting()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kProgressEvery - (Clock::now() - lastProgress_));
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 1));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) ::usleep(10000);
    if (fds[0].revents) {
      // Drained before the flag is cleared: a notice posted after this
      // wakes the next poll, one folded into the flag before it is seen by
      // the compose that follows.
      drainEvent(shared_.wake.get());
      shared_.posted.store(false);
    }
    if (fds[1].revents) {
      signalfd_siginfo si;
      (void)!::read(signals_.get(), &si, sizeof si);
      post(shared_.cancel.get());
    }
    if (fds[2].revents) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      add(std::move(c));
    }
    size_t i = 3;
    for (Connection& c : conns_) {
      if (i >= fds.size()) break;
      if (fds[i++].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
    }
    conns_.remove_if([](const Connection& c) { return !c.fd; });
  }

  // Nobody there to tell any more.
  void lose(Connection& c) {
    c.fd.reset();
    if (c.starter && !recorded_) post(shared_.cancel.get());
  }

  // A daemon's word is cancel, or that the record is whole; its end of the
  // connection closing is nothing to the job, unless the daemon that
  // started it goes before the record is whole.
  void readFrom(Connection& c) {
    char buf[256];
    ssize_t n = RetryEintr([&] { return ::recv(c.fd.get(), buf, sizeof buf, 0); });
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      lose(c);
      return;
    }
    std::string_view words(buf, static_cast<size_t>(n));
    if (c.starter && words.find(kRecorded) != std::string_view::npos) recorded_ = true;
    if (words.find(kCancel) != std::string_view::npos) post(shared_.cancel.get());
  }

  Shared& shared_;
  UniqueFd listener_;
  UniqueFd signals_;
  std::list<Connection> conns_;
  Clock::time_point lastProgress_{};
  bool recorded_ = false;
};

// The command's own control group, below the monitor's: killing it at a
// time-out or cancellation leaves the monitor alone. Its path is kept in the
// job's directory, so a daemon that finds the monitor gone can still end
// what it left. Without one the command goes by its process group.
UniqueFd makeCommandGroup(int jobDir, const std::string& dirPath) {
  Result<std::string> own = execrunner::CgroupDirOf(0);
  if (!own) return {};
  std::string path = *own + "/job";
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return {};
  UniqueFd group(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Not flushed: after a reboot the group is gone anyway.
  if (group) (void)WriteFileAt(jobDir, dirPath, kGroupFile, path + "\n");
  return group;
}

// The command's group as the daemon made it, its path kept as above.
UniqueFd takeCommandGroup(UniqueFd group, int jobDir, const std::string& dirPath) {
  char path[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(group.get())).c_str(), path, sizeof path - 1);
  if (n > 0 && path[0] == '/') (void)WriteFileAt(jobDir, dirPath, kGroupFile, std::string(path, static_cast<size_t>(n)) + "\n");
  return group;
}

// Signals that end the job arrive through a descriptor; the command gets
// default dispositions and an empty mask from its start.
UniqueFd blockEndingSignals() {
  ::signal(SIGHUP, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

execrunner::ExecResult runJob(const MonitorConfig& config, Shared& shared, SpoolWriter& out, SpoolWriter& err,
                              int group, ContainerRunner containers) {
  execrunner::ExecOptions o;
  o.Argv = config.argv;
  o.Env = config.env;
  o.Dir = config.cwd;
  if (config.timeoutNs) o.Timeout = std::chrono::nanoseconds(*config.timeoutNs);
  o.Capture = false;
  o.User = config.user;
  o.CancelFd = shared.cancel.get();
  o.GroupDir = group;
  o.Started = [&shared](int) {
    shared.started.store(true);
    shared.notify();
  };
  o.Callback = [&](std::string_view stream, std::string_view chunk) {
    SpoolWriter& spool = stream == "stdout" ? out : err;
    spool.Write(chunk);
    (stream == "stdout" ? shared.out : shared.err).store(spool.Total());
    shared.notify();
  };
  if (!config.container.is_null()) {
    return containers(config.container, o, [&shared] {
      shared.noShell.store(true);
      shared.notify();
    });
  }
  return execrunner::ExecuteBounded(o);
}

// The end on stable storage, retried for a while: a daemon takes a job whose
// monitor left without one for lost.
void recordEnd(int jobDir, const JobEnd& end) {
  for (int i = 0; i < 20; ++i) {
    if (WriteEnd(jobDir, end)) return;
    ::usleep(500000);
  }
}

}  // namespace

int MonitorMain(int sock, ContainerRunner containers) {
  UniqueFd signals = blockEndingSignals();
  MonitorFds fds;
  Result<MonitorConfig> config = ReceiveConfig(sock, fds);
  if (!config) return 1;
  UniqueFd jobDir = std::move(fds.dir);
  if (::fchdir(jobDir.get()) != 0) return 1;
  Shared shared;
  shared.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  shared.cancel = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared.wake || !shared.cancel || !signals) return 1;
  UniqueFd group = fds.commandGroup ? takeCommandGroup(std::move(fds.commandGroup), jobDir.get(), config->dir)
                   : config->group    ? makeCommandGroup(jobDir.get(), config->dir)
                                      : UniqueFd();

  SpoolWriter out(jobDir.get(), "stdout", config->keepBytes);
  SpoolWriter err(jobDir.get(), "stderr", config->keepBytes);
  Control control(shared, std::move(fds.listener), UniqueFd(sock), std::move(signals));
  std::thread controller([&control] { control.Run(); });

  execrunner::ExecResult r = runJob(*config, shared, out, err, group.get(), containers);
  if (r.StartFailed) err.Write(r.Stderr);
  out.Sync();
  err.Sync();
  JobEnd end;
  end.returncode = r.ReturnCode;
  end.timedOut = r.TimedOut;
  end.cancelled = r.Cancelled;
  end.endedNs = NowNs();
  end.stdoutBytes = out.Total();
  end.stderrBytes = err.Total();
  recordEnd(jobDir.get(), end);
  shared.out.store(out.Total());
  shared.err.store(err.Total());
  shared.ended.store(true);
  shared.notify();
  controller.join();
  // A container run's group that its kill emptied goes once its shell has
  // reaped and ended, a moment after the end; this process lingers for that
  // (no one waits on it now), as past it only the next run there sweeps it.
  (void)execrunner::AwaitGroupsRemoved(Clock::now() + kGroupsLinger);
  group.reset();
  return 0;
}

}  // namespace vizidu::jobs
