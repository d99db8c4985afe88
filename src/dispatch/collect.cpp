/*
 * Runs a child process and gathers what it writes. RunCollect makes two pipes, has Start spawn the
 * child on their write ends, lets drain read both until they end or the deadline passes, and then
 * reaps the child and decodes its status. Standard output goes into a plain string, standard error
 * through a HeadTailBuffer that bounds it.
 */
#include "dispatch/collect.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/fd.h"
#include "execrunner/spawner.h"

extern char** environ;

namespace vizidu::dispatch {
namespace {

// Starts program in a new process group with default signal dispositions,
// /dev/null as input and outFd/errFd as its outputs, nothing else inherited.
Result<pid_t> Start(const std::string& program, const std::vector<std::string>& argv, int outFd, int errFd) {
  // Holds pointers into the strings of argv, which must therefore stay unchanged until Spawn
  // returns.
  std::vector<char*> args;
  for (const std::string& a : argv) {
    // The child would see the argument cut at the NUL: a different request.
    if (a.find('\0') != std::string::npos) return Fail(Error::path("fork/exec", program, EINVAL));
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  execrunner::Spawner spawner;
  spawner.SetOutput(outFd, errFd);
  pid_t pid = 0;
  // The error number is the return value; errno is not consulted.
  if (int err = spawner.Spawn(program.c_str(), args.data(), environ, &pid); err != 0) {
    return Fail(Error::path("fork/exec", program, err));
  }
  return pid;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes to their end, or until the deadline (false then). Polling
// both keeps a child that fills one pipe while we wait on the other from
// blocking us both.
Result<bool> drain(int outFd, int errFd, std::string& out, HeadTailBuffer& err,
                   std::optional<Clock::time_point> deadline) {
  std::array<pollfd, 2> fds = {pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
  std::array<char, 64 * 1024> buf;
  int open = 2;
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      // Rounded up, because with 0.4 ms left a truncated 0 would end the wait before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The cap keeps the value within an int; should poll return that early, no events are set
      // and the loop works out the rest anew.
      wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::syscall("poll", errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not only POLLIN: a pipe whose writers are gone may report just
      // POLLHUP, and only a read of 0 bytes counts it as ended.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ReadSome(fds[i].fd, buf.data(), buf.size());
      if (n < 0) return Fail(Error::syscall("read", static_cast<int>(-n)));
      if (n == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      } else if (i == 0) {
        out.append(buf.data(), static_cast<size_t>(n));
      } else {
        err.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
  }
  return true;
}

// Returns the raw wait status, which RunCollect decodes.
Result<int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return Fail(Error::syscall("wait", errno));
  }
}

}  // namespace

void HeadTailBuffer::Append(std::string_view data) {
  total_ += data.size();
  size_t toHead = std::min(kKeep - head_.size(), data.size());
  head_.append(data.substr(0, toHead));
  tail_.append(data.substr(toHead));
  // Trimming waits until the tail passes 64 KiB and then cuts it to 32 KiB, so each erase drops
  // over 32 KiB and small appends don't move the tail every time.
  if (tail_.size() > kLimit) tail_.erase(0, tail_.size() - kKeep);
}

std::string HeadTailBuffer::Text() const {
  // Up to the limit the tail holds at most 32 KiB and was never trimmed, so the two parts are the
  // whole stream.
  if (total_ <= kLimit) return head_ + tail_;
  std::string out = head_;
  if (out.back() != '\n') out.push_back('\n');
  out += "[... " + std::to_string(total_ - 2 * kKeep) + " bytes left out ...]\n";
  // The tail may hold up to 64 KiB here; taking just its last 32 KiB makes the text agree with the
  // count in the line above.
  out.append(tail_, tail_.size() - kKeep, kKeep);
  return out;
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = ::getenv("PATH");
  return execrunner::FindInSearchPath(name, path ? path : "");
}

Result<ProcessOutput> RunCollect(const std::string& program, const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit) {
  // Set before the spawn, so the time to start the child counts against the limit.
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  Result<Pipe> out = MakePipe();
  if (!out) return Fail(out.error());
  Result<Pipe> err = MakePipe();
  if (!err) return Fail(err.error());
  Result<pid_t> pid = Start(program, argv, out->write.get(), err->write.get());
  if (!pid) return Fail(pid.error());
  // While this process holds a write end, the pipe never reports its end and drain would not
  // finish.
  out->write.reset();
  err->write.reset();

  ProcessOutput result;
  HeadTailBuffer stderrText;
  Result<bool> drained = drain(out->read.get(), err->read.get(), result.Stdout, stderrText, deadline);
  // The leader is not reaped yet, so its group id cannot have been reused.
  if (!drained || !*drained) ::kill(-*pid, SIGKILL);
  // Reaped before the errors are looked at, so a failed drain leaves no zombie behind.
  Result<int> status = reap(*pid);
  if (!drained) return Fail(drained.error());
  if (!status) return Fail(status.error());
  result.Stderr = stderrText.Text();
  result.TimedOut = !*drained;
  // Independent of TimedOut: a leader that exited while a background child held the pipes keeps
  // its own exit code.
  if (WIFSIGNALED(*status)) {
    result.ExitCode = -1;
    result.Signal = WTERMSIG(*status);
  } else {
    result.ExitCode = WEXITSTATUS(*status);
  }
  return result;
}

}  // namespace vizidu::dispatch
