#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "dispatch/activation_cache.h"
#include "dispatch/reply.h"
#include "dispatch/run_user.h"
#include "dispatch/docker.h"
#include "dispatch/container_records.h"
#include "dispatch/container_run.h"
#include "dispatch/version.h"
#include "envsession/manager.h"
#include "execrunner/runner.h"
#include "inventory/inventory.h"
#include "jobs/jobs.h"

namespace vizidu::dispatch {

// Answers whether the requester has gone away; the runner consults it.
using execrunner::CancelProbe;

// What a container run needs to be made again in another process (a job's
// monitor): the container, the command with its variables, the way in, and
// the host pid of the container's PID 1, below whose group the run's own
// group is made.
struct ContainerJob {
  std::string name;
  ContainerCommand command;
  ExecVia via = ExecVia::kShell;
  // Whether the run is to have a control group, and the container's Id and
  // State.Pid as the inspection gave them, from which ContainerGroup finds
  // the container's group.
  bool group = false;
  std::string containerId;
  double statePid = 0;
};

// Who runs a plan: this daemon, for the request's connection (exec and
// exec.stream, cancelled at most right after the start), or a job's monitor,
// which makes a container run again in its own process and can cancel it
// while it runs (so it has a control group even without a time limit).
enum class PlanFor { kConnection, kJob };

// One exec request worked out, ready to start.
struct ExecPlan {
  // How the command runs: on the host, as these options say; or in a
  // container, through its sh or plain (ContainerPlan says which).
  std::variant<execrunner::ExecOptions, ContainerPlan> Run;
  json::Value Report;  // what the result says of the plan: cwd, environments, runtime
  // Called once a container run has found its container without sh: the
  // dispatcher remembers the container, so later runs there go plain.
  std::function<void()> NoShell;
  // The names of the request's own variables (and its session's), never
  // their values: what a job's record keeps of them.
  std::vector<std::string> VariableNames;
  // For a container run: how to make it again elsewhere.
  std::optional<ContainerJob> Container;
};

// Each runs a plan to its end and describes how it ended. The probe is
// consulted once, right after the start. RunCaptured keeps the output in the
// result (exec); RunStreamed hands every chunk to sink as it is read and
// keeps none (exec.stream).
json::Value RunCaptured(ExecPlan plan, const CancelProbe& probe);
json::Value RunStreamed(ExecPlan plan, const CancelProbe& probe, const execrunner::OutputCallback& sink);

// The container run of a job, in its monitor: spec is what job.start sent
// (ContainerJobSpec), hooks the monitor's part of the run (output callback,
// cancellation descriptor, group, time limit, start notice). Runs as
// exec.stream runs a container plan, plain retry included; shellMissing is
// called before that retry (the engine said the container has no sh).
execrunner::ExecResult RunContainerJob(const json::Value& spec, const execrunner::ExecOptions& hooks,
                                       const std::function<void()>& shellMissing);
// The description RunContainerJob takes, variable values included: it travels to
// the monitor over a socket, never through a file.
json::Value ContainerJobSpec(const ContainerJob& job);

// The one dispatcher of a daemon. The inventory is read-only; every other
// member guards itself (see each member's note), so any number of
// connection threads may call Dispatch at once.
class RpcDispatcher {
 public:
  explicit RpcDispatcher(inventory::Inventory inventory);
  RpcDispatcher(const RpcDispatcher&) = delete;
  RpcDispatcher& operator=(const RpcDispatcher&) = delete;

  // Routes one request by its exact method name and answers it through
  // reply: with the value its handler returns, or as the handler writes it.
  void Dispatch(std::string_view method, const json::Value& params, Reply& reply);

  // Method handlers; each takes the request's params object. Most return
  // the answer's value; those given the reply write their own answer.
  Result<json::Value> Ping(const json::Value& params, const CancelProbe& probe);
  // node.info: the node, its disk space, the selected runtime (a docker
  // container is inspected afresh) and the selected environments.
  Result<json::Value> NodeInfo(const json::Value& params, const CancelProbe& probe);
  // env.open, env.close, env.status: the environment sessions in sessions_.
  Result<json::Value> EnvOpen(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> EnvClose(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> EnvStatus(const json::Value& params, const CancelProbe& probe);
  // exec: PlanExec, then RunCaptured.
  Result<json::Value> Exec(const json::Value& params, const CancelProbe& probe);
  // exec.stream: PlanExec, then RunStreamed, every chunk an event line as
  // the command produces it, then the result event; a request that fails
  // before anything starts gets a single error event.
  void ExecStream(const json::Value& params, Reply& reply);
  // host.*: the node's own files; mutations only inside claimed write
  // prefixes under tempRoot_. Dispatch has refused a request aimed at a
  // container before any of these runs (RequireHostFilesystem).
  Result<json::Value> HostStat(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> HostList(const json::Value& params, const CancelProbe& probe);
  // host.read answers piece by piece as the file is read (host_read.cpp).
  void HostRead(const json::Value& params, Reply& reply);
  Result<json::Value> HostWriteAtomic(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> HostRemove(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> HostRename(const json::Value& params, const CancelProbe& probe);
  // job.*: runs that outlive their connection and the daemon
  // (job_methods.cpp). job.start plans the run as exec does, then hands it
  // to the jobs; job.follow writes event lines as job output arrives.
  Result<json::Value> JobStart(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> JobStatus(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> JobWait(const json::Value& params, const CancelProbe& probe);
  void JobOutput(const json::Value& params, Reply& reply);
  void JobFollow(const json::Value& params, Reply& reply);
  Result<json::Value> JobCancel(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> JobList(const json::Value& params, const CancelProbe& probe);
  Result<json::Value> JobRemove(const json::Value& params, const CancelProbe& probe);

  // Gives the dispatcher the daemon's jobs, or why there are none (job.*
  // then fail with that error). Called once, before requests are served.
  void UseJobs(Result<std::unique_ptr<jobs::Jobs>> jobs);

  // Works out how an exec or exec.stream request runs (session, runtime,
  // environments, working directory, variables, user, time limit), reporting its
  // errors in the order the request's members are checked. The command has
  // not started when it returns, but a session the request names has been
  // opened, a container inspected and an activated environment probed when
  // the cache lacked it. Run the plan with RunCaptured or RunStreamed.
  // gone is the requester's probe: a request that waits for another one's
  // session setup or activation probe stops waiting once it says so.
  // planFor says who will run it (a container run for a job gets no group
  // here: its monitor makes one, as ContainerJob says).
  Result<ExecPlan> PlanExec(const json::Value& params, const CancelProbe& gone = {},
                            PlanFor planFor = PlanFor::kConnection);

  // The activated environment for runtime and selectors, from the cache or a
  // fresh probe; an empty map without selectors. A copy the caller may change.
  // containerId, the inspected container's Id, ties a container's entry to
  // that container. gone as for PlanExec. A probe, or the wait for another
  // request's probe, ends by the deadline at the latest. With a user, the
  // probe runs as that user and its entry is that user's.
  Result<EnvMap> activationEnvironment(const envwrap::RuntimeSpec& runtime,
                                       const std::vector<envwrap::EnvSpec>& selectors,
                                       std::string_view containerId = {}, const CancelProbe& gone = {},
                                       Deadline deadline = std::nullopt, const RunUser* user = nullptr);
  // What an inspection of container found: its Id, or empty when there is
  // no such container. What is remembered of any other container by that
  // name (its record, and the cached environments tied to it) goes. The
  // container's placer; null for an empty id.
  std::shared_ptr<ContainerPlacer> containerSeen(std::string_view container, std::string_view id);

 private:
  // Refuses a request whose runtime is not the node itself.
  static Result<void> RequireHostFilesystem(const json::Value& params);
  // The jobs, or why there are none.
  Result<jobs::Jobs*> jobTable();
  Result<std::shared_ptr<jobs::Job>> findJob(const json::Value& params);
  // job.output's answer as JSON text.
  Result<std::string> jobOutput(const json::Value& params, const CancelProbe& probe);

  const inventory::Inventory inventory_;
  envsession::Manager sessions_;  // locks itself
  ActivationCache activationCache_;
  // One record per container Id; its records' activations are in
  // activationCache_. Locks itself.
  ContainerRecords containers_;
  // Where write prefixes live, decided once when the daemon starts.
  const std::string tempRoot_;
  // Set once by UseJobs before any request; read-only after. Declared after
  // containers_, so it goes first: a container job's monitor reports a
  // container without sh to those records from the table's thread.
  std::unique_ptr<jobs::Jobs> jobs_;
  Error noJobs_ = Error::runtimeError("jobs are not available in this daemon");
};

}  // namespace vizidu::dispatch
