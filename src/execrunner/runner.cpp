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
#include "base/process.h"
#include "execrunner/head_tail_buffer.h"
#include "execrunner/run_group.h"
#include "execrunner/run_loop.h"
#include "execrunner/spawner.h"

namespace vizidu::execrunner {
namespace {

// Every start failure becomes text here and nowhere else.
ExecResult startFailure(const Error& why) {
  ExecResult r;
  r.ReturnCode = 127;
  r.Stderr = why.text();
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

Result<void> refuse(std::string text) { return Fail(Error::plain(std::move(text))); }

// Fills p, or says why the request cannot start.
Result<void> prepare(const ExecOptions& o, Prepared& p) {
  if (o.Argv.empty()) return refuse("exec: no command");
  if (std::any_of(o.Argv.begin(), o.Argv.end(), holdsNul)) return refuse("exec: argument contains a NUL character");
  if (std::any_of(o.Env.begin(), o.Env.end(), holdsNul)) {
    return refuse("exec: environment entry contains a NUL character");
  }
  if (holdsNul(o.Dir)) return refuse("chdir: directory name contains a NUL character");
  const std::string& name = o.Argv.front();
  if (name.find('/') != std::string::npos) {
    p.program = name;
  } else {
    std::optional<std::string> found = FindInSearchPath(name, searchPathFor(o));
    if (!found) return refuse("exec: \"" + name + "\": executable file not found in $PATH");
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
  return {};
}

// posix_spawn reports a failed chdir and a failed exec alike; the directory
// is looked at again only to name the right one.
Error spawnFailure(const ExecOptions& o, const std::string& program, Error cause) {
  if (cause.cls() == Error::Class::kPath) return cause;  // the child named it
  if (!o.Dir.empty()) {
    struct stat st;
    if (::stat(o.Dir.c_str(), &st) != 0) return Error::path("chdir", o.Dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error::path("chdir", o.Dir, ENOTDIR);
  }
  return Error::path("exec", program, std::move(cause));
}

// The pipes a child starts with; the input pipe only when it is held.
struct Pipes {
  Pipe out;
  Pipe err;
  Pipe in;
};

// Fails with the bare errno of the pipe that could not be made.
Result<Pipes> makePipes(bool holdInput) {
  Pipes p;
  for (Pipe* pipe : {&p.out, &p.err, holdInput ? &p.in : nullptr}) {
    if (pipe == nullptr) continue;
    Result<Pipe> made = MakePipe();
    if (!made) return Fail(made.error());
    *pipe = std::move(*made);
  }
  return p;
}

// What the start gets besides the pipes.
struct Launch {
  const char* program;  // a path, used as it is
  char* const* argv;
  char* const* envp;
  const char* dir = nullptr;  // null: the daemon's
  int descriptor3 = -1;
  const RunAs* user = nullptr;  // null: the daemon's ids
  int groupDir = -1;  // a given group, instead of a fresh run group
};

// Starts the child on pipes, or fails with the bare errno of the failed
// start. The daemon's copies of the child's ends close when pipes goes.
Result<void> spawn(const Launch& l, Pipes& pipes, Child& child) {
  Spawner spawner;
  if (l.groupDir >= 0) {
    if (Result<RunGroup> given = RunGroup::Adopt(l.groupDir)) child.group = std::move(*given);
  } else if (const RunGroups* groups = ActiveRunGroups()) {
    // Without a group of its own the run is contained by its process group
    // alone, as on a machine without groups: the reason changes nothing.
    if (Result<RunGroup> made = groups->Make()) child.group = std::move(*made);
  }
  if (child.group) spawner.SetGroup(child.group.fd());
  spawner.SetOutput(pipes.out.write.get(), pipes.err.write.get());
  if (pipes.in.read) spawner.SetInput(pipes.in.read.get());
  if (l.descriptor3 >= 0) spawner.SetDescriptor3(l.descriptor3);
  if (l.dir != nullptr) spawner.SetDir(l.dir);
  if (l.user != nullptr) spawner.SetUser(*l.user);
  Result<SpawnedChild> started = spawner.Spawn(l.program, l.argv, l.envp);
  if (!started || !started->inGroup) child.group.Release();
  if (!started) return Fail(started.error());
  child.pid = started->pid;
  child.pidfd = std::move(started->pidfd);
  child.output[0] = std::move(pipes.out.read);
  child.output[1] = std::move(pipes.err.read);
  child.stdinWrite = std::move(pipes.in.write);
  return {};
}

// A pidfd for the leader. On failure the child is killed and reaped, and the
// error is the syscall error of pidfd_open.
Result<UniqueFd> watchLeader(Child& child, Control& control) {
  if (child.pidfd) return std::move(child.pidfd);
  // Straight to the kernel: this glibc's <sys/pidfd.h> lacks C linkage for C++.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  if (pidfd) return pidfd;
  int err = errno;
  control.Abandon();
  return Fail(Error::syscall("pidfd_open", err));
}

// Starts the child, or says why it did not start.
Result<void> start(const ExecOptions& o, std::optional<Clock::time_point> deadline, Child& child) {
  // First: a caller whose time is spent learns that, whatever else is wrong
  // with the run, and with nothing made for it.
  if (deadline && Clock::now() >= *deadline) return refuse(std::string(kDeadlineExceeded));
  Prepared p;
  if (Result<void> ready = prepare(o, p); !ready) return ready;
  Result<Pipes> pipes = makePipes(o.HoldInput);
  if (!pipes) return Fail(Error::syscall("pipe", pipes.error().errnum()));
  Launch launch{p.program.c_str(), p.argv.data(), p.envp.empty() ? environ : p.envp.data()};
  if (!o.Dir.empty()) launch.dir = o.Dir.c_str();
  if (o.Descriptor3) launch.descriptor3 = o.Descriptor3->get();
  if (o.User) launch.user = &*o.User;
  launch.groupDir = o.GroupDir;
  Result<void> spawned = spawn(launch, *pipes, child);
  if (!spawned) return Fail(spawnFailure(o, p.program, spawned.error()));
  return {};
}

void normaliseLineEnds(std::string& s) {
  size_t out = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    s[out++] = s[i];
  }
  s.resize(out);
}

// ExecuteBounded's output: every chunk to the callback, at most
// kCaptureLimit bytes of each stream kept.
class CappedCapture final : public Sink {
 public:
  explicit CappedCapture(const ExecOptions& o) : o_(o) {}

  void Take(int stream, std::string_view chunk) override {
    std::string_view name = stream == 0 ? "stdout" : "stderr";
    if (o_.Callback) o_.Callback(name, chunk);
    if (o_.Capture) kept_.Take(name, chunk);
  }
  void MoveInto(ExecResult& r) { kept_.MoveInto(r); }

 private:
  const ExecOptions& o_;
  OutputCapture kept_;
};

std::optional<Clock::time_point> deadlineFor(const ExecOptions& o) {
  if (!o.Timeout) return std::nullopt;
  Clock::time_point now = Clock::now();
  // A limit too far away to represent is no limit.
  if (*o.Timeout > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(*o.Timeout);
}

void classify(ExecResult& r, Control& control, const Result<int>& status,
              std::optional<Clock::time_point> deadline) {
  if (control.Cancelled()) {
    r.ReturnCode = 130;
    r.Cancelled = true;
  } else if (control.TimedOut() || (!status && deadline && Clock::now() >= *deadline)) {
    r.ReturnCode = 124;
    r.TimedOut = true;
  } else if (!status) {
    r.ReturnCode = 1;
  } else if (WIFEXITED(*status)) {
    r.ReturnCode = WEXITSTATUS(*status);
  } else {
    r.ReturnCode = -1;
    r.Signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
}

// RunCollect's start: program as given, the daemon's environment and
// directory; start failures as path errors.
Result<Child> startCollected(const std::string& program, const std::vector<std::string>& argv) {
  Result<Pipes> pipes = makePipes(false);
  if (!pipes) return Fail(pipes.error());
  std::vector<char*> args;
  for (const std::string& a : argv) {
    // The child would see the argument cut at the NUL: a different request.
    if (a.find('\0') != std::string::npos) return Fail(Error::path("fork/exec", program, EINVAL));
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  Child child;
  Result<void> spawned = spawn(Launch{program.c_str(), args.data(), environ}, *pipes, child);
  if (!spawned) return Fail(Error::path("fork/exec", program, spawned.error()));
  return child;
}

// RunCollect's output: stdout whole, stderr as HeadTailBuffer keeps it.
class WholeAndHeadTail final : public Sink {
 public:
  explicit WholeAndHeadTail(std::string& out) : out_(out) {}

  void Take(int stream, std::string_view chunk) override {
    if (stream == 0) out_.append(chunk);
    else err_.Append(chunk);
  }
  std::string StderrText() const { return err_.Text(); }

 private:
  std::string& out_;
  HeadTailBuffer err_;
};

}  // namespace

void OutputCapture::Take(std::string_view stream, std::string_view chunk) {
  int i = stream == "stdout" ? 0 : 1;
  size_t room = kCaptureLimit - text_[i].size();
  if (chunk.size() > room) {
    truncated_[i] = true;
    chunk = chunk.substr(0, room);
  }
  text_[i].append(chunk);
}

void OutputCapture::MoveInto(ExecResult& r) {
  for (std::string& text : text_) normaliseLineEnds(text);
  r.Stdout = std::move(text_[0]);
  r.Stderr = std::move(text_[1]);
  r.StdoutTruncated = truncated_[0];
  r.StderrTruncated = truncated_[1];
  text_[0].clear();
  text_[1].clear();
  truncated_[0] = truncated_[1] = false;
}

ExecResult ExecuteBounded(const ExecOptions& o) {
  std::optional<Clock::time_point> deadline = deadlineFor(o);
  Child child;
  if (Result<void> started = start(o, deadline, child); !started) return startFailure(started.error());
  Control control(child.pid, child.group);
  Result<UniqueFd> pidfd = watchLeader(child, control);
  if (!pidfd) return startFailure(pidfd.error());
  if (o.Started) o.Started(child.stdinWrite ? child.stdinWrite.get() : -1);
  if (o.Probe && o.Probe()) control.Cancel();

  std::optional<Watchdog> watchdog;
  if (o.Callback && deadline && !control.Cancelled()) {
    try {
      watchdog.emplace(control, *deadline);
    } catch (const std::system_error& e) {
      control.Abandon();
      return startFailure(Error::syscall("thread", e.code().value()));
    }
  }
  ExecResult r;
  CappedCapture sink(o);
  Collector collector(control, std::move(*pidfd), deadline, sink, Until::kLeaderExits);
  collector.CancelOn(o.CancelFd);
  Result<int> status = collector.Run(child);
  watchdog.reset();
  classify(r, control, status, deadline);
  sink.MoveInto(r);
  return r;
}

Result<ProcessOutput> RunCollect(const std::string& program, const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit) {
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  Result<Child> child = startCollected(program, argv);
  if (!child) return Fail(child.error());
  Control control(child->pid, child->group);
  Result<UniqueFd> pidfd = watchLeader(*child, control);
  if (!pidfd) return Fail(pidfd.error());

  ProcessOutput result;
  WholeAndHeadTail sink(result.Stdout);
  Collector collector(control, std::move(*pidfd), deadline, sink, Until::kOutputEnds);
  Result<int> status = collector.Run(*child);
  if (!collector.Reads()) return Fail(collector.Reads().error());
  if (!status) return Fail(status.error());
  result.Stderr = sink.StderrText();
  result.TimedOut = control.TimedOut();
  if (WIFSIGNALED(*status)) {
    result.ExitCode = -1;
    result.Signal = WTERMSIG(*status);
  } else {
    result.ExitCode = WEXITSTATUS(*status);
  }
  return result;
}

}  // namespace vizidu::execrunner
