#include "jobs/forker.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unix_socket.h"
#include "execrunner/spawner.h"

namespace vizidu::jobs {
namespace {

// The helper's answer to one request: the monitor's pid, or the fork's
// errno.
struct Forked {
  int32_t pid = 0;
  int32_t err = 0;
};

constexpr char kFork = 'F';

// A request: one byte, the monitor's connection attached.
Result<void> sendRequest(int sock, int conn) {
  if (SendWithDescriptors(sock, std::string_view(&kFork, 1), std::span(&conn, 1)) != 1) {
    return Fail(Error::fromErrno(errno));
  }
  return {};
}

// The connection of a request; 0 once the daemon has gone, -1 on a failed
// read.
ssize_t receiveRequest(int sock, UniqueFd& conn) {
  char byte;
  std::vector<UniqueFd> got;
  ssize_t n = ReceiveWithDescriptors(sock, &byte, 1, got);
  if (n > 0 && !got.empty()) conn = std::move(got.front());
  return n;
}

void reapChildren(int signals) {
  signalfd_siginfo si;
  while (::read(signals, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

MonitorForker::~MonitorForker() {
  std::lock_guard<std::mutex> lock(mu_);
  dropHelperLocked();
}

// The helper starts in a control group of its own, which its monitors are
// born in (a fork places a child in its parent's group at no cost, where
// moving a process into another group waits for the kernel to quiesce every
// group's readers: milliseconds, tens of them on a busy machine). The group
// goes once the helper and every monitor have left it.
Result<void> MonitorForker::startHelperLocked() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(Error::syscall("socketpair", errno));
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return Fail(Error::path("open", "/dev/null", errno));
  std::vector<std::string> argv = {launcher_.program, launcher_.subcommand, "forker"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execrunner::RunGroup group;
  if (const execrunner::RunGroups* groups = execrunner::ActiveRunGroups()) {
    if (Result<execrunner::RunGroup> made = groups->Make()) group = std::move(*made);
  }
  execrunner::Spawner spawner;
  if (group) spawner.SetGroup(group.fd());
  spawner.SetOutput(null.get(), null.get());
  spawner.SetDescriptor3(theirs.get());
  Result<execrunner::SpawnedChild> started = spawner.Spawn(argv.front().c_str(), args.data(), environ);
  if (!started) return Fail(Error::path("fork/exec", argv.front(), started.error()));
  helper_ = std::move(ours);
  pid_ = started->pid;
  return {};
}

// Closing its socket ends the helper; the kill makes sure of it (it holds
// nothing: its monitors run on without it) so that the wait cannot hang.
void MonitorForker::dropHelperLocked() {
  if (!helper_) return;
  helper_.reset();
  (void)::kill(pid_, SIGKILL);
  (void)RetryEintr([&] { return ::waitpid(pid_, nullptr, 0); });
  pid_ = 0;
}

Result<StartedMonitor> MonitorForker::Start(int sock) {
  StartedMonitor m;
  if (const execrunner::RunGroups* groups = execrunner::ActiveRunGroups()) {
    if (Result<execrunner::RunGroup> made = groups->Make()) m.group = std::move(*made);
  }
  m.commandGroup = static_cast<bool>(m.group);
  Forked forked;
  std::lock_guard<std::mutex> lock(mu_);
  // A helper that has gone (killed) is found by its socket, and replaced
  // once.
  for (int attempt = 0;; ++attempt) {
    if (!helper_) {
      if (Result<void> started = startHelperLocked(); !started) return Fail(started.error());
    }
    Result<void> sent = sendRequest(helper_.get(), sock);
    ssize_t n = sent ? RetryEintr([&] { return ::recv(helper_.get(), &forked, sizeof forked, 0); }) : -1;
    if (n == static_cast<ssize_t>(sizeof forked)) break;
    dropHelperLocked();
    if (attempt == 1) return Fail(Error::plain("the job monitors' helper went away"));
  }
  if (forked.err != 0 || forked.pid <= 0) return Fail(Error::syscall("fork", forked.err != 0 ? forked.err : EIO));
  m.pid = forked.pid;
  return m;
}

int MonitorForkerMain(int sock, ContainerRunner containers) {
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &children, nullptr);
  UniqueFd signals(::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return 1;
  for (;;) {
    pollfd p[] = {{sock, POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (RetryEintr([&] { return ::poll(p, 2, -1); }) < 0) return 1;
    if (p[1].revents) reapChildren(signals.get());
    if (!p[0].revents) continue;
    UniqueFd conn;
    ssize_t n = receiveRequest(sock, conn);
    if (n <= 0) return 0;  // the daemon has gone
    Forked forked;
    pid_t pid = conn ? ::fork() : -1;
    if (pid == 0) {
      // The monitor: nothing of the helper's, its own process group, as a
      // monitor started from the program file has.
      ::close(sock);
      signals.reset();
      ::sigprocmask(SIG_UNBLOCK, &children, nullptr);
      (void)::setpgid(0, 0);
      return MonitorMain(conn.release(), containers);
    }
    forked.pid = pid;
    forked.err = pid < 0 ? (conn ? errno : EINVAL) : 0;
    if (RetryEintr([&] { return ::send(sock, &forked, sizeof forked, MSG_NOSIGNAL); }) != sizeof forked) return 1;
  }
}

}  // namespace vizidu::jobs
