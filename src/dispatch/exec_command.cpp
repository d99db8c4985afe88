#include <errno.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/fd.h"
#include "base/path.h"
#include "dispatch/container_run.h"
#include "dispatch/dispatcher.h"
#include "dispatch/docker.h"
#include "envsession/spec.h"
#include "envwrap/activation.h"
#include "execrunner/envtext.h"
#include "execrunner/shellwrap.h"
#include "limits/timeout.h"

namespace vizidu::dispatch {
namespace {

using execrunner::EnvMap;

// Where and how one request asks to run, its members checked.
struct Request {
  std::vector<std::string> argv;  // after wrapping, before any docker prefix
  envwrap::RuntimeSpec runtime;
  std::vector<envwrap::EnvSpec> selectors;
  std::optional<std::string> cwd;
  EnvMap extra;
  std::optional<std::chrono::nanoseconds> timeout;
  std::string timeoutText;  // timeout_seconds as a message names it ("2", "0.5") when there is a limit
  bool cancellable = false;  // can be cancelled while it runs (see PlanExec)
};

const json::Value* Present(const json::Value& params, std::string_view key) {
  const json::Value* v = json::Member(params, key);
  return v && !v->is_null() ? v : nullptr;
}

Result<std::vector<std::string>> CommandArgv(const json::Value& params) {
  const json::Value* command = json::Member(params, "command");
  Error bad = Error::plain("exec command must be a non-empty string array");
  if (!command || !command->is_array() || command->empty()) return Fail(bad);
  std::vector<std::string> argv;
  for (const json::Value& e : *command) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Fail(bad);
    argv.push_back(e.get<std::string>());
  }
  return argv;
}

// "~" expanded, made absolute against the daemon's working directory,
// cleaned, and required to exist (links followed).
Result<std::string> HostWorkingDirectory(const std::string& requested) {
  std::string p = envwrap::expandUser(requested);
  if (p.empty() || p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::path("getwd", ".", errno));
    p = path::Join({buf, p});
  }
  p = path::Clean(p);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::path("stat", p, errno));
  return p;
}

Result<std::optional<std::chrono::nanoseconds>> TimeLimit(const json::Value& params) {
  if (json::Member(params, "timeout")) return Fail(Error::plain("timeout is unsupported; use timeout_seconds"));
  const json::Value* given = Present(params, "timeout_seconds");
  Result<double> seconds = limits::ValidateExecTimeoutSeconds(given ? *given : json::Value(-1.0));
  if (!seconds) return Fail(seconds.error());
  if (*seconds == -1) return std::optional<std::chrono::nanoseconds>();
  double ns = std::trunc(*seconds * 1e9);
  // Beyond what a signed 64-bit count of nanoseconds holds (about 292 years): no limit.
  if (ns >= 9223372036854775807.0) return std::optional<std::chrono::nanoseconds>();
  return std::optional(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
}

// The variables of a container run, activated ones first. An activated one
// that an extra one replaces is left out: inside the container the later
// one wins anyway.
std::vector<std::pair<std::string, std::string>> ContainerVars(const EnvMap& activated, const EnvMap& extra) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : activated) {
    if (!extra.contains(k)) out.emplace_back(k, v);
  }
  for (const auto& [k, v] : extra) out.emplace_back(k, v);
  return out;
}

// What the result says of the request, whatever the run's outcome: the
// members every exec result holds.
json::Value planReport(const Request& request) {
  json::Value envs = json::Value::array();
  for (const envwrap::EnvSpec& s : request.selectors) envs.push_back({s.Kind, s.Value});
  return {
      {"cwd", request.cwd ? json::Value(*request.cwd) : json::Value()},
      {"environments", std::move(envs)},
      {"runtime", request.runtime.ToJson()},
  };
}

// The plan's report with how the run ended.
json::Value outcome(json::Value report, const execrunner::ExecResult& r) {
  report["output_drain_truncated"] = r.OutputDrainTruncated;
  report["returncode"] = r.ReturnCode;
  if (r.TimedOut) report["timed_out"] = true;
  if (r.Cancelled) report["cancelled"] = true;
  return report;
}

// The runtime and environments of a run: the session's when there is one,
// else the request's own.
Result<void> placeRun(Request& request, const json::Value& params, const std::optional<envsession::Spec>& session) {
  if (session) {
    request.runtime = session->Runtime;
    Result<std::vector<envwrap::EnvSpec>> layers = envwrap::envSpecLayers(session->Layers);
    if (!layers) return Fail(layers.error());
    request.selectors = std::move(*layers);
    request.extra = session->Env;
    return {};
  }
  Result<envwrap::RuntimeSpec> runtime = envwrap::runtimeSpecFromParams(params);
  if (!runtime) return Fail(runtime.error());
  request.runtime = std::move(*runtime);
  Result<std::vector<envwrap::EnvSpec>> selectors = envwrap::environments(params);
  if (!selectors) return Fail(selectors.error());
  request.selectors = std::move(*selectors);
  return {};
}

Result<void> setWorkingDirectory(Request& request, const json::Value& params) {
  const json::Value* cwd = json::Member(params, "cwd");
  if (!cwd || !cwd->is_string()) return {};
  if (request.runtime.Type == "host") {
    Result<std::string> dir = HostWorkingDirectory(cwd->get<std::string>());
    if (!dir) return Fail(dir.error());
    request.cwd = *dir;
  } else if (const std::string& dir = cwd->get_ref<const std::string&>(); !dir.empty()) {
    // The engine would take a relative path from the container's own
    // working directory while the result names what was asked; "~" means
    // nothing there at all.
    if (dir.front() != '/') {
      return Fail(Error::valueError("docker cwd must be an absolute path inside the container: " + dir));
    }
    request.cwd = dir;  // a path inside the container, used as given
  }
  return {};
}

// Reads where and how the request asks to run, in the order its errors are
// reported. Nothing runs yet, but a session named by the request is opened.
Result<Request> readRequest(envsession::Manager& sessions, const json::Value& params, const CancelProbe& gone) {
  Request request;
  std::optional<envsession::Spec> session;
  // The session is opened (its setup run) before the command is even looked
  // at, on purpose: a client that names a session gets it opened whatever
  // else its request holds, and a bad session is reported before a bad
  // command. Checking the command first would change both.
  if (Present(params, "_env")) {
    Result<envsession::Spec> spec = envsession::ParseSpec(params);
    if (!spec) return Fail(spec.error());
    if (Result<json::Value> opened = sessions.Open(*spec, gone); !opened) return Fail(opened.error());
    session = std::move(*spec);
  }

  Result<std::vector<std::string>> command = CommandArgv(params);
  if (!command) return Fail(command.error());
  std::vector<std::string> argv = session ? session->Wrap : std::vector<std::string>{};
  argv.insert(argv.end(), command->begin(), command->end());
  request.argv = execrunner::WrapExecArgv(argv);

  if (Result<void> r = placeRun(request, params, session); !r) return Fail(r.error());
  if (Result<void> r = setWorkingDirectory(request, params); !r) return Fail(r.error());

  if (const json::Value* env = Present(params, "env")) {
    if (!env->is_object()) return Fail(Error::plain("exec env must be an object"));
    for (const auto& [k, v] : env->get_ref<const json::Object&>()) request.extra[k] = execrunner::EnvValueText(v);
  }
  // The child's environment has no place for it (the docker client would
  // refuse the run and echo the value; a host child would get an entry
  // without a name).
  if (request.extra.contains("")) return Fail(Error::valueError("exec env variable name must not be empty"));

  Result<std::optional<std::chrono::nanoseconds>> timeout = TimeLimit(params);
  if (!timeout) return Fail(timeout.error());
  request.timeout = *timeout;
  if (*timeout) {
    char text[32];  // the shortest form that reads back the same: "2", "0.5"
    auto end = std::to_chars(text, text + sizeof text, json::Member(params, "timeout_seconds")->get<double>()).ptr;
    request.timeoutText.assign(text, end);
  }
  return request;
}

using Clock = std::chrono::steady_clock;

// The inspection's State.Pid as docker gave it (any number: ContainerGroup
// takes only a pid it can check); 0 when there is none.
double containerPid(const json::Value& description) {
  const json::Value* pid = json::Member(description, "pid");
  return pid && pid->is_number() ? pid->get<double>() : 0;
}

// What is left of the run's time limit at its deadline; none without one.
std::optional<std::chrono::nanoseconds> leftUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
}

// The same run without the prologue, for when the engine reports that the
// container has no sh: the container is remembered as such, and the run
// gets what is left of its time limit.
std::function<Result<ExecPlan>()> plainRetry(ContainerRecords& containers, const ContainerName& name,
                                             std::string id, std::vector<std::pair<std::string, std::string>> vars,
                                             const Request& request, std::optional<Clock::time_point> deadline) {
  return [&containers, name, id = std::move(id), vars = std::move(vars), request, deadline]() -> Result<ExecPlan> {
    containers.MarkShellLess(id);
    Result<execrunner::ExecOptions> options =
        ContainerRunOptions(name, {request.argv, request.cwd.value_or(""), vars}, ExecVia::kPlain);
    if (!options) return Fail(options.error());
    ExecPlan plan;
    plan.Run = std::move(*options);
    plan.Run.Timeout = leftUntil(deadline);
    return plan;
  };
}

// A container run's own control group, where one can serve the run: a run
// that a time limit or a cancellation can end while it runs (another end
// needs no group: the watcher ends the run once its client is gone), and a
// container where placement has not been failing.
std::shared_ptr<ContainerGroup> groupFor(const Request& request, const std::shared_ptr<ContainerPlacer>& placer,
                                         const ContainerInspection& info) {
  if (!request.timeout && !request.cancellable) return nullptr;
  if (!placer || !placer->ShouldTry()) return nullptr;
  return ContainerGroup::Make(placer, containerPid(info.description), info.id);
}

// The docker client as the run's program: the container checked (within
// what is left of the run's time limit), its activated environment and the
// request's variables handed over, through the shell prologue unless the
// container is known to have no sh.
Result<void> prepareContainerRun(RpcDispatcher& dispatcher, ContainerRecords& containers, const Request& request,
                                 ExecPlan& plan, const CancelProbe& gone) {
  std::optional<Clock::time_point> deadline;
  std::optional<InspectLimit> limit;
  if (request.timeout) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*request.timeout);
    limit = InspectLimit{*request.timeout, request.timeoutText};
  }
  Result<ContainerName> name = ContainerName::Make(request.runtime.Container);
  if (!name) return Fail(name.error());
  Result<ContainerInspection> info = inspectContainer(*name, limit);
  if (!info) {
    if (containerMissing(info.error())) dispatcher.containerSeen(request.runtime.Container, {});
    return Fail(info.error());
  }
  std::shared_ptr<ContainerPlacer> placer = dispatcher.containerSeen(request.runtime.Container, info->id);
  if (const json::Value* running = json::Member(info->description, "running"); !running || *running != true) {
    return Fail(Error::plain("docker container is not running: " + request.runtime.Container));
  }
  Result<EnvMap> activated = dispatcher.activationEnvironment(request.runtime, request.selectors, info->id, gone);
  if (!activated) return Fail(activated.error());
  std::vector<std::pair<std::string, std::string>> vars = ContainerVars(*activated, request.extra);
  ExecVia via = containers.ShellLess(info->id) ? ExecVia::kPlain : ExecVia::kShell;
  if (via == ExecVia::kShell) plan.Group = groupFor(request, placer, *info);
  Result<execrunner::ExecOptions> options =
      ContainerRunOptions(*name, {request.argv, request.cwd.value_or(""), vars}, via, plan.Group);
  if (!options) return Fail(options.error());
  plan.Run = std::move(*options);
  plan.Run.Timeout = leftUntil(deadline);
  if (via == ExecVia::kShell) plan.Plain = plainRetry(containers, *name, info->id, std::move(vars), request, deadline);
  return {};
}

}  // namespace

Result<ExecPlan> RpcDispatcher::PlanExec(const json::Value& params, const CancelProbe& gone, bool cancellable) {
  Result<Request> request = readRequest(sessions_, params, gone);
  if (!request) return Fail(request.error());
  request->cancellable = cancellable;

  ExecPlan plan;
  plan.Run.Timeout = request->timeout;
  if (request->runtime.Type == "docker") {
    if (Result<void> r = prepareContainerRun(*this, containers_, *request, plan, gone); !r) return Fail(r.error());
  } else {
    Result<EnvMap> activated = activationEnvironment(request->runtime, request->selectors, {}, gone);
    if (!activated) return Fail(activated.error());
    for (auto& [k, v] : request->extra) (*activated)[k] = v;
    plan.Run.Env = execrunner::MergeEnv(execrunner::DaemonEnv(), *activated);
    plan.Run.Argv = request->argv;
    plan.Run.Dir = request->cwd.value_or("");
  }
  plan.Report = planReport(*request);
  return plan;
}

json::Value RunCaptured(ExecPlan plan, const CancelProbe& probe) {
  plan.Run.Probe = probe;
  execrunner::ExecResult r = execrunner::ExecuteBounded(plan.Run);
  if (plan.Group) plan.Group->Finish(r.TimedOut || r.Cancelled);
  if (plan.Plain && ShellMissing(r.ReturnCode, r.Stdout, r.Stderr)) {
    if (Result<ExecPlan> plain = plan.Plain()) {
      plain->Run.Probe = probe;
      r = execrunner::ExecuteBounded(plain->Run);
    }
  }
  json::Value out = outcome(std::move(plan.Report), r);
  out["stdout"] = std::move(r.Stdout);
  out["stderr"] = std::move(r.Stderr);
  out["stdout_truncated"] = r.StdoutTruncated;
  out["stderr_truncated"] = r.StderrTruncated;
  return out;
}

namespace {

// Holds a run's output back from the client for as long as it may still be
// the engine's report that the container has no sh, which is not the run's
// output: once it cannot be, what was held and everything after goes on.
class HeldOutput {
 public:
  explicit HeldOutput(const execrunner::OutputCallback& sink) : sink_(sink) {}

  void Take(std::string_view stream, std::string_view chunk) {
    if (holding_) {
      if (stream == "stdout") {
        held_.append(chunk);
        if (MayBeShellMissing(held_)) return;
      }
      Release();
      if (stream == "stdout") return;
    }
    sink_(stream, chunk);
  }
  void Release() {
    holding_ = false;
    if (!held_.empty()) sink_("stdout", held_);
    held_.clear();
  }
  const std::string& Held() const { return held_; }

 private:
  const execrunner::OutputCallback& sink_;
  bool holding_ = true;
  std::string held_;
};

}  // namespace

json::Value RunStreamed(ExecPlan plan, const CancelProbe& probe, const execrunner::OutputCallback& sink) {
  plan.Run.Probe = probe;
  plan.Run.Capture = false;
  if (!plan.Plain) {  // a container known to have no sh, or the host: no group either
    plan.Run.Callback = sink;
    return outcome(std::move(plan.Report), execrunner::ExecuteBounded(plan.Run));
  }
  HeldOutput held(sink);
  plan.Run.Callback = [&held](std::string_view stream, std::string_view chunk) { held.Take(stream, chunk); };
  execrunner::ExecResult r = execrunner::ExecuteBounded(plan.Run);
  if (plan.Group) plan.Group->Finish(r.TimedOut || r.Cancelled);
  if (ShellMissing(r.ReturnCode, held.Held(), "")) {
    if (Result<ExecPlan> plain = plan.Plain()) {
      plain->Run.Probe = probe;
      plain->Run.Callback = sink;
      plain->Run.Capture = false;
      return outcome(std::move(plan.Report), execrunner::ExecuteBounded(plain->Run));
    }
  }
  held.Release();
  return outcome(std::move(plan.Report), r);
}

Result<json::Value> RpcDispatcher::Exec(const json::Value& params, const CancelProbe& probe) {
  Result<ExecPlan> plan = PlanExec(params, probe);
  if (!plan) return Fail(plan.error());
  return RunCaptured(std::move(*plan), probe);
}

}  // namespace vizidu::dispatch
