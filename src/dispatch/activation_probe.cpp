#include "dispatch/activation_probe.h"

#include <algorithm>
#include <chrono>

#include "dispatch/activation_cache.h"
#include "dispatch/container_run.h"
#include "dispatch/dispatcher.h"
#include "dispatch/docker.h"
#include "dispatch/run_user.h"
#include "envwrap/activation.h"
#include "execrunner/envtext.h"
#include "execrunner/runner.h"

namespace vizidu::dispatch {
namespace {

// A probe's own bound: a stalled activation must not hold a request.
constexpr std::chrono::seconds kProbeLimit{30};

// Runs the activation probe (`env -0` inside the wrapper chain, inside the
// container for docker runtimes) within kProbeLimit and what is left until
// the request's deadline, and parses the dump. Killed at the deadline it
// fails like a probe killed at its own limit, with the same detail (its
// standard error, else "exit code 124"): the request's time was spent on
// activating, and the command never started; with no time left it never
// starts (detail kDeadlineExceeded). With a user, the probe runs as that
// user, in the environment a run of that user starts from.
Result<EnvMap> loadActivationEnvironment(const envwrap::RuntimeSpec& runtime,
                                         const std::vector<envwrap::EnvSpec>& selectors, Deadline deadline,
                                         const RunUser* user) {
  std::vector<std::string> probe = envwrap::WrapActivationProbe({"env", "-0"}, selectors);
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kProbeLimit;
  if (deadline) until = std::min(until, *deadline);
  execrunner::ExecResult r;
  if (runtime.Type == "docker") {
    Result<ContainerName> name = ContainerName::Make(runtime.Container);
    if (!name) return Fail(name.error());
    Result<ContainerPlan> plan = PlanContainerRun(*name, {std::move(probe), {}, {}, user ? user->requested : ""},
                                                  ExecVia::kShell, until);
    if (!plan) return Fail(plan.error());
    r = RunContainerPlan(std::move(*plan), {}, {}).result;
  } else {
    execrunner::ExecOptions run;
    run.Argv = std::move(probe);
    if (user) {
      run.Env = user->Environment(execrunner::DaemonEnv());
      run.User = user->Switch();
    }
    run.Timeout = TimeLeft(until);
    r = execrunner::ExecuteBounded(run);
  }
  if (r.ReturnCode == 0 && !r.TimedOut && !r.StdoutTruncated && !r.StderrTruncated) {
    return execrunner::ParseActivatedEnv(r.Stdout);
  }
  return Fail(ActivationFailure(ProbeFailureDetail(r)));
}

}  // namespace

Error ActivationFailure(std::string_view detail) {
  return Error::plain("failed to activate execution environment: " + std::string(detail));
}

std::string ProbeFailureDetail(const execrunner::ExecResult& r) {
  if (!r.Stderr.empty()) return r.Stderr;
  // More than that is the probe's own output rather than a message.
  if (!r.Stdout.empty() && r.Stdout.size() <= kProbeStdoutDetailLimit) return r.Stdout;
  return "exit code " + std::to_string(r.ReturnCode);
}

Result<EnvMap> RpcDispatcher::activationEnvironment(const envwrap::RuntimeSpec& runtime,
                                                    const std::vector<envwrap::EnvSpec>& selectors,
                                                    std::string_view containerId, const CancelProbe& gone,
                                                    Deadline deadline, const RunUser* user) {
  auto load = [user](const envwrap::RuntimeSpec& r, const std::vector<envwrap::EnvSpec>& s, Deadline d) {
    return loadActivationEnvironment(r, s, d, user);
  };
  ActivationUser whose;
  if (user) whose = {user->CacheKey(), user->Home()};
  return activationCache_.Get(runtime, selectors, load, containerId, gone, deadline, whose);
}

std::shared_ptr<ContainerPlacer> RpcDispatcher::containerSeen(std::string_view container, std::string_view id) {
  return containers_.Seen(container, id);
}

}  // namespace vizidu::dispatch
