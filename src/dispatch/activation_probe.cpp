#include "dispatch/activation_probe.h"

#include "dispatch/activation_cache.h"
#include "dispatch/container_run.h"
#include "dispatch/dispatcher.h"
#include "dispatch/docker.h"
#include "envwrap/activation.h"
#include "execrunner/envtext.h"
#include "execrunner/runner.h"

namespace vizidu::dispatch {
namespace {

// Runs the activation probe (`env -0` inside the wrapper chain, inside the
// container for docker runtimes) with a 30-second limit and parses the dump.
Result<EnvMap> loadActivationEnvironment(const envwrap::RuntimeSpec& runtime,
                                         const std::vector<envwrap::EnvSpec>& selectors) {
  std::vector<std::string> probe = envwrap::WrapActivationProbe({"env", "-0"}, selectors);
  execrunner::ExecOptions run;
  if (runtime.Type == "docker") {
    Result<ContainerName> name = ContainerName::Make(runtime.Container);
    if (!name) return Fail(name.error());
    Result<execrunner::ExecOptions> options = ContainerRunOptions(*name, {std::move(probe), {}, {}});
    if (!options) return Fail(options.error());
    run = std::move(*options);
  } else {
    run.Argv = std::move(probe);
  }
  run.Timeout = std::chrono::seconds(30);
  execrunner::ExecResult r = execrunner::ExecuteBounded(run);
  if (r.ReturnCode == 0 && !r.TimedOut && !r.StdoutTruncated && !r.StderrTruncated) {
    return execrunner::ParseActivatedEnv(r.Stdout);
  }
  return Fail(Error::plain("failed to activate execution environment: " + ProbeFailureDetail(r)));
}

}  // namespace

std::string ProbeFailureDetail(const execrunner::ExecResult& r) {
  if (!r.Stderr.empty()) return r.Stderr;
  // More than that is the probe's own output rather than a message.
  if (!r.Stdout.empty() && r.Stdout.size() <= kProbeStdoutDetailLimit) return r.Stdout;
  return "exit code " + std::to_string(r.ReturnCode);
}

Result<EnvMap> RpcDispatcher::activationEnvironment(const envwrap::RuntimeSpec& runtime,
                                                    const std::vector<envwrap::EnvSpec>& selectors,
                                                    std::string_view containerId, const CancelProbe& gone) {
  return activationCache_.Get(runtime, selectors, loadActivationEnvironment, containerId, gone);
}

std::shared_ptr<ContainerPlacer> RpcDispatcher::containerSeen(std::string_view container, std::string_view id) {
  return containers_.Seen(container, id);
}

}  // namespace vizidu::dispatch
