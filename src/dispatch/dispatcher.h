#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "dispatch/activation_cache.h"
#include "dispatch/reply.h"
#include "dispatch/docker.h"
#include "dispatch/container_group.h"
#include "dispatch/container_records.h"
#include "dispatch/version.h"
#include "envsession/manager.h"
#include "execrunner/runner.h"
#include "inventory/inventory.h"

namespace vizidu::dispatch {

// Answers whether the requester has gone away; the runner consults it.
using execrunner::CancelProbe;

// One exec request worked out, ready to start.
struct ExecPlan {
  execrunner::ExecOptions Run;  // program, directory, variables, time limit
  json::Value Report;  // what the result says of the plan: cwd, environments, runtime
  // A run through the container's shell: the same run without it, made
  // when the engine reports that the container has no sh (the run then
  // never started, and its report reaches no client).
  std::function<Result<ExecPlan>()> Plain;
  // A container run's own control group, when one could be made.
  std::shared_ptr<ContainerGroup> Group;
};

// Each runs a plan to its end and describes how it ended. The probe is
// consulted once, right after the start. RunCaptured keeps the output in the
// result (exec); RunStreamed hands every chunk to sink as it is read and
// keeps none (exec.stream).
json::Value RunCaptured(ExecPlan plan, const CancelProbe& probe);
json::Value RunStreamed(ExecPlan plan, const CancelProbe& probe, const execrunner::OutputCallback& sink);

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

  // Works out how an exec or exec.stream request runs (session, runtime,
  // environments, working directory, variables, time limit), reporting its
  // errors in the order the request's members are checked. The command has
  // not started when it returns, but a session the request names has been
  // opened, a container inspected and an activated environment probed when
  // the cache lacked it. Run the plan with RunCaptured or RunStreamed.
  // gone is the requester's probe: a request that waits for another one's
  // session setup or activation probe stops waiting once it says so.
  // cancellable: the run can be cancelled while it runs (not only right
  // after its start, as exec and exec.stream are), so that a container run
  // gets a control group to kill even without a time limit.
  Result<ExecPlan> PlanExec(const json::Value& params, const CancelProbe& gone = {}, bool cancellable = false);

  // The activated environment for runtime and selectors, from the cache or a
  // fresh probe; an empty map without selectors. A copy the caller may change.
  // containerId, the inspected container's Id, ties a container's entry to
  // that container. gone as for PlanExec.
  Result<EnvMap> activationEnvironment(const envwrap::RuntimeSpec& runtime,
                                       const std::vector<envwrap::EnvSpec>& selectors,
                                       std::string_view containerId = {}, const CancelProbe& gone = {});
  // What an inspection of container found: its Id, or empty when there is
  // no such container. What is remembered of any other container by that
  // name (its record, and the cached environments tied to it) goes. The
  // container's placer; null for an empty id.
  std::shared_ptr<ContainerPlacer> containerSeen(std::string_view container, std::string_view id);

 private:
  // Refuses a request whose runtime is not the node itself.
  static Result<void> RequireHostFilesystem(const json::Value& params);

  const inventory::Inventory inventory_;
  envsession::Manager sessions_;  // locks itself
  ActivationCache activationCache_;
  // One record per container Id; its records' activations are in
  // activationCache_. Locks itself.
  ContainerRecords containers_;
  // Where write prefixes live, decided once when the daemon starts.
  const std::string tempRoot_;
};

}  // namespace vizidu::dispatch
