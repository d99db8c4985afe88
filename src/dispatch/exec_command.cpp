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
#include "dispatch/run_user.h"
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
  std::optional<RunUser> user;  // none: the daemon's own
  PlanFor planFor = PlanFor::kConnection;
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

// "~" expanded (home: the run's user's, none: the daemon's), made absolute
// against the daemon's working directory, cleaned, and required to exist
// (links followed).
Result<std::string> HostWorkingDirectory(const std::string& requested, const std::optional<std::string>& home) {
  std::string p = home ? path::ExpandUser(requested, *home) : envwrap::expandUser(requested);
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

Result<void> setWorkingDirectory(Request& request, const json::Value& params, const std::optional<std::string>& home) {
  const json::Value* cwd = json::Member(params, "cwd");
  if (!cwd || !cwd->is_string()) return {};
  if (request.runtime.Type == "host") {
    Result<std::string> dir = HostWorkingDirectory(cwd->get<std::string>(), home);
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
  // Looked up before the working directory, whose "~" is the user's home,
  // and reported after the variables.
  Result<std::optional<RunUser>> user = readRunUser(params, request.runtime.Type == "host");
  std::optional<std::string> home = user && *user ? (*user)->Home() : std::nullopt;
  if (Result<void> r = setWorkingDirectory(request, params, home); !r) return Fail(r.error());

  if (const json::Value* env = Present(params, "env")) {
    if (!env->is_object()) return Fail(Error::plain("exec env must be an object"));
    for (const auto& [k, v] : env->get_ref<const json::Object&>()) request.extra[k] = execrunner::EnvValueText(v);
  }
  // The child's environment has no place for it (the docker client would
  // refuse the run and echo the value; a host child would get an entry
  // without a name).
  if (request.extra.contains("")) return Fail(Error::valueError("exec env variable name must not be empty"));
  if (!user) return Fail(user.error());
  request.user = std::move(*user);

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

// What docker exec --user gets: empty for the container's own user.
std::string userName(const Request& request) { return request.user ? request.user->requested : ""; }

// The inspection's State.Pid as docker gave it (any number: ContainerGroup
// takes only a pid it can check); 0 when there is none.
double containerPid(const json::Value& description) {
  const json::Value* pid = json::Member(description, "pid");
  return pid && pid->is_number() ? pid->get<double>() : 0;
}

// Whether a container run through the shell is to have a control group of
// its own: where one can serve it, a run that a time limit or a
// cancellation can end while it runs (any other end needs no group: the
// watcher ends the run once its client is gone), in a container where
// placing shells has not been failing.
bool wantsGroup(const Request& request, Deadline deadline, const std::shared_ptr<ContainerPlacer>& placer) {
  if (!deadline && request.planFor != PlanFor::kJob) return false;
  return placer && placer->ShouldTry();
}

// The run's deadline, the limit counted from now; none without a limit, nor
// for one too far away to represent.
Deadline deadlineAfter(std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return std::nullopt;
  Clock::time_point now = Clock::now();
  if (*limit > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(*limit);
}

// A run whose limit was spent before anything of it started, on the host or
// in a container: its failed start, as the runner gives it for a passed
// deadline whatever the program, so nothing (inspection, probe, client) is
// started only to be killed.
ExecPlan spentPlan(const Request& request) {
  ExecPlan plan;
  execrunner::ExecOptions run;
  run.Argv = request.argv;
  run.Timeout = std::chrono::nanoseconds(0);
  plan.Run = std::move(run);
  plan.Report = planReport(request);
  return plan;
}

// The docker client as the run's program: the container checked and its
// environment activated (each within what is left until the run's
// deadline), its activated environment and the request's variables handed
// over, through the shell prologue unless the container is known to have no
// sh.
Result<void> prepareContainerRun(RpcDispatcher& dispatcher, ContainerRecords& containers, const Request& request,
                                 Deadline deadline, ExecPlan& plan, const CancelProbe& gone) {
  std::optional<InspectLimit> limit;
  if (deadline) limit = InspectLimit{*TimeLeft(deadline), request.timeoutText};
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
  const RunUser* user = request.user ? &*request.user : nullptr;
  Result<EnvMap> activated =
      dispatcher.activationEnvironment(request.runtime, request.selectors, info->id, gone, deadline, user);
  if (!activated) return Fail(activated.error());
  std::vector<std::pair<std::string, std::string>> vars = ContainerVars(*activated, request.extra);
  ExecVia via = containers.ShellLess(info->id) ? ExecVia::kPlain : ExecVia::kShell;
  ContainerCommand command{request.argv, request.cwd.value_or(""), std::move(vars), userName(request)};
  bool group = via == ExecVia::kShell && wantsGroup(request, deadline, placer);
  plan.Container = ContainerJob{name->str(), command, via, group, info->id, containerPid(info->description)};
  // A job's monitor makes its group itself, in its own process.
  std::shared_ptr<ContainerGroup> own;
  if (group && request.planFor == PlanFor::kConnection) {
    own = ContainerGroup::Make(placer, containerPid(info->description), info->id);
  }
  Result<ContainerPlan> run = PlanContainerRun(*name, std::move(command), via, deadline, std::move(own));
  if (!run) return Fail(run.error());
  plan.Run = std::move(*run);
  plan.NoShell = [&containers, id = info->id] { containers.MarkShellLess(id); };
  return {};
}

}  // namespace

Result<ExecPlan> RpcDispatcher::PlanExec(const json::Value& params, const CancelProbe& gone, PlanFor planFor) {
  Result<Request> request = readRequest(sessions_, params, gone);
  if (!request) return Fail(request.error());
  request->planFor = planFor;
  // One deadline for every step of the run from here: the inspection, the
  // activation (or the wait for another request's), the command.
  Deadline deadline = deadlineAfter(request->timeout);
  if (deadline && *deadline <= Clock::now()) return spentPlan(*request);

  ExecPlan plan;
  if (request->runtime.Type == "docker") {
    if (Result<void> r = prepareContainerRun(*this, containers_, *request, deadline, plan, gone); !r) {
      return Fail(r.error());
    }
  } else {
    const RunUser* user = request->user ? &*request->user : nullptr;
    Result<EnvMap> activated = activationEnvironment(request->runtime, request->selectors, {}, gone, deadline, user);
    if (!activated) return Fail(activated.error());
    for (auto& [k, v] : request->extra) (*activated)[k] = v;
    std::vector<std::string> base = execrunner::DaemonEnv();
    if (user) base = user->Environment(base);
    execrunner::ExecOptions run;
    run.Env = execrunner::MergeEnv(base, *activated);
    run.Argv = request->argv;
    run.Dir = request->cwd.value_or("");
    run.Timeout = TimeLeft(deadline);
    if (user) run.User = user->Switch();
    plan.Run = std::move(run);
  }
  plan.Report = planReport(*request);
  for (const auto& [name, value] : request->extra) plan.VariableNames.push_back(name);
  return plan;
}

namespace {

// Runs the plan to its end: on the host as its options say, in a container
// as RunContainerPlan does. With sink, every chunk goes to it and nothing is
// kept.
execrunner::ExecResult runPlan(ExecPlan& plan, const CancelProbe& probe, const execrunner::OutputCallback& sink) {
  if (execrunner::ExecOptions* host = std::get_if<execrunner::ExecOptions>(&plan.Run)) {
    host->Probe = probe;
    host->Callback = sink;
    host->Capture = !sink;
    return execrunner::ExecuteBounded(*host);
  }
  ContainerOutcome ran = RunContainerPlan(std::move(std::get<ContainerPlan>(plan.Run)), sink, probe);
  if (ran.shellMissing && plan.NoShell) plan.NoShell();
  return std::move(ran.result);
}

}  // namespace

json::Value RunCaptured(ExecPlan plan, const CancelProbe& probe) {
  execrunner::ExecResult r = runPlan(plan, probe, {});
  json::Value out = outcome(std::move(plan.Report), r);
  out["stdout"] = std::move(r.Stdout);
  out["stderr"] = std::move(r.Stderr);
  out["stdout_truncated"] = r.StdoutTruncated;
  out["stderr_truncated"] = r.StderrTruncated;
  return out;
}

json::Value RunStreamed(ExecPlan plan, const CancelProbe& probe, const execrunner::OutputCallback& sink) {
  execrunner::ExecResult r = runPlan(plan, probe, sink);
  return outcome(std::move(plan.Report), r);
}

Result<json::Value> RpcDispatcher::Exec(const json::Value& params, const CancelProbe& probe) {
  Result<ExecPlan> plan = PlanExec(params, probe);
  if (!plan) return Fail(plan.error());
  return RunCaptured(std::move(*plan), probe);
}

}  // namespace vizidu::dispatch
