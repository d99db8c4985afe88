#include "dispatch/container_run.h"

#include <errno.h>
#include <sys/mman.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "execrunner/envtext.h"

namespace vizidu::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// The env-file as a memory file: it vanishes with its last descriptor.
Result<std::shared_ptr<const UniqueFd>> envFileDescriptor(const std::string& text) {
  UniqueFd fd(::memfd_create("vizidu-env", MFD_CLOEXEC));
  if (!fd) return Fail(Error::syscall("memfd_create", errno));
  if (Result<void> w = WriteAll(fd.get(), text); !w) return Fail(Error::syscall("write", w.error().errnum()));
  return std::make_shared<const UniqueFd>(std::move(fd));
}

// Where a run's output goes: to the caller's sink as it comes, or kept.
class Output {
 public:
  explicit Output(const execrunner::OutputCallback& sink) : sink_(sink) {}

  void Take(std::string_view stream, std::string_view chunk) {
    if (sink_) sink_(stream, chunk);
    else kept_.Take(stream, chunk);
  }
  // Puts what was kept into r; a failed start keeps its reason instead.
  void Into(execrunner::ExecResult& r) {
    if (!sink_ && !r.StartFailed) kept_.MoveInto(r);
  }

 private:
  const execrunner::OutputCallback& sink_;
  execrunner::OutputCapture kept_;
};

// Runs one client to its end within what is left of the time limit, each
// chunk of its output to take.
execrunner::ExecResult runClient(execrunner::ExecOptions client, const ContainerPlan& plan,
                                 execrunner::OutputCallback take, const execrunner::CancelProbe& cancel) {
  client.Timeout = TimeLeft(plan.deadline);
  client.CancelFd = plan.hooks.cancelFd;
  client.GroupDir = plan.hooks.groupDir;
  if (client.Dir.empty()) client.Dir = plan.hooks.dir;
  if (plan.hooks.started) {
    client.Started = [placed = std::move(client.Started), started = plan.hooks.started](int input) {
      if (placed) placed(input);
      started(input);
    };
  }
  client.Probe = cancel;
  client.Capture = false;
  client.Callback = std::move(take);
  return execrunner::ExecuteBounded(client);
}

// A run whose output goes straight to out.
execrunner::ExecResult runInto(execrunner::ExecOptions client, const ContainerPlan& plan, Output& out,
                               const execrunner::CancelProbe& cancel) {
  execrunner::ExecResult r = runClient(
      std::move(client), plan, [&out](std::string_view s, std::string_view chunk) { out.Take(s, chunk); }, cancel);
  out.Into(r);
  return r;
}

// A shell run's standard output as the client gives it: first the
// prologue's start line, which is not the command's output and is taken
// out; or, when the shell never started, the engine's words instead. Those
// are held back for as long as they may still be its report that the
// container has no sh, since the run is then made again and only that
// run's output may reach anyone; any standard error shows they are not.
// Everything else goes on at once, in order.
class StartLine {
 public:
  StartLine(std::string line, Output& next) : line_(std::move(line)), next_(next) {}

  void Take(std::string_view stream, std::string_view chunk) {
    if (stream != "stdout") {
      if (state_ == kWaiting) mayBeRefusal_ = false;  // held: a part of the start line, not output
      else Release();
      next_.Take(stream, chunk);
      return;
    }
    if (state_ == kStarted || (state_ == kEngine && !mayBeRefusal_)) return next_.Take(stream, chunk);
    held_.append(chunk);
    if (state_ == kWaiting) {
      size_t n = std::min(held_.size(), line_.size());
      if (held_.compare(0, n, line_, 0, n) == 0) {
        if (held_.size() < line_.size()) return;
        state_ = kStarted;
        std::string rest = held_.substr(line_.size());
        held_.clear();
        if (!rest.empty()) next_.Take("stdout", rest);
        return;
      }
      state_ = kEngine;
    }
    if (!mayBeRefusal_ || !MayBeShellMissing(held_)) Release();
  }

  // Whether the run's output is the engine's report that the container has
  // no sh, the shell never having started.
  bool ShellNeverStarted(int returnCode) const {
    return state_ == kEngine && mayBeRefusal_ && ShellMissing(returnCode, held_, "");
  }
  // Hands on what is still held.
  void Release() {
    mayBeRefusal_ = false;
    if (!held_.empty()) next_.Take("stdout", held_);
    held_.clear();
  }

 private:
  enum State { kWaiting, kStarted, kEngine };
  const std::string line_;
  Output& next_;
  State state_ = kWaiting;
  bool mayBeRefusal_ = true;
  std::string held_;  // waiting: the start line so far; the engine's: what may be its report
};

}  // namespace

std::optional<std::chrono::nanoseconds> TimeLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
}

Result<execrunner::ExecOptions> ContainerRunOptions(const ContainerName& name, const ContainerCommand& command,
                                                    ExecVia via, const std::shared_ptr<ContainerGroup>& group,
                                                    std::string_view startToken) {
  Result<DockerEnv> env = DockerRunEnv(command.vars, via);
  if (!env) return Fail(env.error());
  execrunner::ExecOptions run;
  if (!env->envFile.empty()) {
    Result<std::shared_ptr<const UniqueFd>> fd = envFileDescriptor(env->envFile);
    if (!fd) return Fail(fd.error());
    run.Descriptor3 = std::move(*fd);
  }
  if (!env->clientEnv.empty()) {
    execrunner::EnvMap values;
    for (const std::string& pair : env->clientEnv) {
      size_t eq = pair.find('=');
      values[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    run.Env = execrunner::MergeEnv(execrunner::DaemonEnv(), values);
  }
  if (via == ExecVia::kPlain) {
    run.Argv = DockerPlainExecArgv(name, *env, command.argv, command.workdir, command.user);
    return run;
  }
  run.Argv = DockerExecArgv(name, *env, command.argv, command.workdir, startToken, group ? group->Mark() : "",
                            command.user);
  run.HoldInput = true;
  if (group) run.Started = [group](int input) { group->Started(input); };
  return run;
}

Result<ContainerPlan> PlanContainerRun(const ContainerName& name, ContainerCommand command, ExecVia via,
                                       std::optional<Clock::time_point> deadline,
                                       std::shared_ptr<ContainerGroup> group) {
  if (via == ExecVia::kPlain) {
    Result<execrunner::ExecOptions> client = ContainerRunOptions(name, command, via);
    if (!client) return Fail(client.error());
    return ContainerPlan{name, std::move(command), deadline, PlainRun{std::move(*client)}};
  }
  Result<std::string> random = crypto::RandomBytes(8);
  if (!random) return Fail(random.error());
  std::string token = crypto::Hex(*random);
  Result<execrunner::ExecOptions> client = ContainerRunOptions(name, command, via, group, token);
  if (!client) return Fail(client.error());
  return ContainerPlan{name, std::move(command), deadline, ShellRun{std::move(*client), token, std::move(group)}};
}

ContainerOutcome RunContainerPlan(ContainerPlan plan, const execrunner::OutputCallback& sink,
                                  const execrunner::CancelProbe& cancel) {
  if (PlainRun* plain = std::get_if<PlainRun>(&plan.via)) {
    Output out(sink);
    return {runInto(std::move(plain->client), plan, out, cancel)};
  }
  ShellRun& shell = std::get<ShellRun>(plan.via);
  {
    Output out(sink);
    StartLine start(shell.startToken + "\n", out);
    execrunner::ExecResult r = runClient(
        std::move(shell.client), plan,
        [&start](std::string_view stream, std::string_view chunk) { start.Take(stream, chunk); }, cancel);
    if (shell.group) shell.group->Finish(r.TimedOut || r.Cancelled);
    if (!start.ShellNeverStarted(r.ReturnCode)) {
      start.Release();
      out.Into(r);
      return {std::move(r)};
    }
  }
  if (plan.hooks.shellMissing) plan.hooks.shellMissing();
  Result<execrunner::ExecOptions> client = ContainerRunOptions(plan.name, plan.command, ExecVia::kPlain);
  if (!client) {
    // Not for a run that could be planned (the same variables meet the same
    // refusals), but a memory file can be refused: the command never started.
    execrunner::ExecResult r;
    r.ReturnCode = 127;
    r.StartFailed = true;
    r.Stderr = client.error().text();
    return {std::move(r), true};
  }
  Output out(sink);
  return {runInto(std::move(*client), plan, out, cancel), true};
}

}  // namespace vizidu::dispatch
