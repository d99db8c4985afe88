/*
 * Carries a container run between processes as JSON and executes it on the receiving side.
 * ContainerJobSpec writes the keys that readContainerJob takes back, so a key changed in one must
 * change in the other. RunContainerJob turns the spec into a job, a checked name, an optional
 * group and a plan, in that order, and the first failure of the spec, name or plan ends it with a
 * failed-start result.
 */
#include "dispatch/container_run.h"
#include "dispatch/dispatcher.h"

namespace vizidu::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

execrunner::ExecResult failedStart(const Error& why) {
  execrunner::ExecResult r;
  r.ReturnCode = 127;
  r.Stderr = why.text();
  r.StartFailed = true;
  return r;
}

Result<ContainerJob> readContainerJob(const json::Value& spec) {
  Error bad = Error::plain("container job not understood");
  if (!spec.is_object()) return Fail(bad);
  ContainerJob job;
  job.name = spec.value("container", "");
  job.command.workdir = spec.value("workdir", "");
  job.command.user = spec.value("user", "");
  // Only the exact word "plain" selects kPlain; a missing or different word means kShell.
  job.via = spec.value("via", "shell") == "plain" ? ExecVia::kPlain : ExecVia::kShell;
  job.group = spec.value("group", false);
  job.containerId = spec.value("container_id", "");
  // The default 0 names no container process, so containerGroupDir refuses it and the run goes
  // without a group.
  job.statePid = spec.value("state_pid", 0.0);
  for (const json::Value& a : spec.value("argv", json::Value::array())) {
    if (!a.is_string()) return Fail(bad);
    job.command.argv.push_back(a.get<std::string>());
  }
  // One malformed entry refuses the whole job: ["A", "1"] is taken, while ["A"] or ["A", 1] is
  // not.
  for (const json::Value& v : spec.value("vars", json::Value::array())) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string()) return Fail(bad);
    job.command.vars.emplace_back(v[0].get<std::string>(), v[1].get<std::string>());
  }
  if (job.command.argv.empty()) return Fail(bad);
  return job;
}

}  // namespace

json::Value ContainerJobSpec(const ContainerJob& job) {
  json::Value argv = json::Value::array(), vars = json::Value::array();
  for (const std::string& a : job.command.argv) argv.push_back(a);
  for (const auto& [k, v] : job.command.vars) vars.push_back({k, v});
  return {{"argv", std::move(argv)},
          {"container", job.name},
          {"container_id", job.containerId},
          {"group", job.group},
          {"state_pid", job.statePid},
          {"user", job.command.user},
          {"vars", std::move(vars)},
          {"via", job.via == ExecVia::kPlain ? "plain" : "shell"},
          {"workdir", job.command.workdir}};
}

// The plan is made again here, in the monitor: the run's group below the
// container's, the env-file, the start token are this process's own, and
// the monitor's hooks (cancellation, its command group, the start notice)
// go to every client the run starts.
execrunner::ExecResult RunContainerJob(const json::Value& spec, const execrunner::ExecOptions& hooks,
                                       const std::function<void()>& shellMissing) {
  Result<ContainerJob> job = readContainerJob(spec);
  if (!job) return failedStart(job.error());
  Result<ContainerName> name = ContainerName::Make(job->name);
  if (!name) return failedStart(name.error());
  // Fixed before the group and plan are made, so that the time spent on them counts against the
  // run's time-out.
  std::optional<Clock::time_point> deadline;
  if (hooks.Timeout) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*hooks.Timeout);
  std::shared_ptr<ContainerGroup> group;
  if (job->via == ExecVia::kShell && job->group) {
    // Make may return null, which the plan receives just as it does when no group was asked for.
    // The placer is new, so it starts with nothing learnt about this container.
    group = ContainerGroup::Make(std::make_shared<ContainerPlacer>(), job->statePid, job->containerId);
  }
  Result<ContainerPlan> plan = PlanContainerRun(*name, std::move(job->command), job->via, deadline, std::move(group));
  if (!plan) return failedStart(plan.error());
  // Filled by position, so the order must match the fields of the plan's hooks.
  plan->hooks = {hooks.CancelFd, hooks.GroupDir, hooks.Dir, hooks.Started, shellMissing};
  return RunContainerPlan(std::move(*plan), hooks.Callback, {}).result;
}

}  // namespace vizidu::dispatch
