#include "dispatch/dispatcher.h"

#include <algorithm>
#include <array>
#include <utility>

#include "host/prefix.h"
#include "rpcwire/wire.h"

namespace vizidu::dispatch {
namespace {

// A handler that returns its answer's value, and one that writes its own
// answer to the reply (event lines, or a result sent piece by piece).
using Returns = Result<json::Value> (RpcDispatcher::*)(const json::Value&, const CancelProbe&);
using Writes = void (RpcDispatcher::*)(const json::Value&, Reply&);

// Host file requests see the node's own file system: one aimed at a
// container is refused before any of its parameters is read.
enum class Scope { kAny, kHostOnly };

// One row of the method table: exactly one of returns and writes is set,
// and ownAnswer says which (a constant the build can check: a member pointer
// compared with null is none under the sanitizers).
struct Method {
  constexpr Method(std::string_view n, Returns r, Scope s = Scope::kAny) : name(n), returns(r), scope(s) {}
  constexpr Method(std::string_view n, Writes w, Scope s = Scope::kAny)
      : name(n), writes(w), ownAnswer(true), scope(s) {}

  std::string_view name;
  Returns returns = nullptr;
  Writes writes = nullptr;
  bool ownAnswer = false;
  Scope scope;
};

// Every method. A handler that writes its own answer is given the reply:
// exec.stream and job.follow write event lines while output comes, host.read its result
// piece by piece as the file is read. The others return the value that the
// reply writes as one line. A method that answers with event lines is also
// named in rpcwire::kEventStreamMethods, so that the relay copies them as
// they come.
constexpr std::array kMethods = {
    Method{"ping", &RpcDispatcher::Ping},
    Method{"node.info", &RpcDispatcher::NodeInfo},
    Method{"env.open", &RpcDispatcher::EnvOpen},
    Method{"env.close", &RpcDispatcher::EnvClose},
    Method{"env.status", &RpcDispatcher::EnvStatus},
    Method{"exec", &RpcDispatcher::Exec},
    Method{"exec.stream", &RpcDispatcher::ExecStream},  // events
    Method{"job.start", &RpcDispatcher::JobStart},
    Method{"job.status", &RpcDispatcher::JobStatus},
    Method{"job.wait", &RpcDispatcher::JobWait},
    Method{"job.output", &RpcDispatcher::JobOutput},  // text made directly
    Method{"job.follow", &RpcDispatcher::JobFollow},  // events
    Method{"job.cancel", &RpcDispatcher::JobCancel},
    Method{"job.list", &RpcDispatcher::JobList},
    Method{"job.remove", &RpcDispatcher::JobRemove},
    Method{"host.stat", &RpcDispatcher::HostStat, Scope::kHostOnly},
    Method{"host.list", &RpcDispatcher::HostList, Scope::kHostOnly},
    Method{"host.read", &RpcDispatcher::HostRead, Scope::kHostOnly},  // pieces
    Method{"host.write_atomic", &RpcDispatcher::HostWriteAtomic, Scope::kHostOnly},
    Method{"host.remove", &RpcDispatcher::HostRemove, Scope::kHostOnly},
    Method{"host.rename", &RpcDispatcher::HostRename, Scope::kHostOnly},
};

constexpr bool writesOwnAnswer(std::string_view name) {
  return std::ranges::any_of(kMethods, [name](const Method& m) { return m.name == name && m.ownAnswer; });
}
static_assert(std::ranges::all_of(rpcwire::kEventStreamMethods, writesOwnAnswer),
              "an event-stream method needs a row here whose handler writes its own answer");

const Method* findMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

RpcDispatcher::RpcDispatcher(inventory::Inventory inventory)
    : inventory_(std::move(inventory)),
      containers_([this](std::string_view name, std::string_view keepId) {
        activationCache_.ForgetContainer(name, keepId);
      }),
      tempRoot_(host::DetectTemporaryRoot()) {}

void RpcDispatcher::Dispatch(std::string_view method, const json::Value& params, Reply& reply) {
  const Method* m = findMethod(method);
  if (m == nullptr) return reply.Answer(Fail(Error::plain("unknown RPC method: " + std::string(method))));
  if (m->scope == Scope::kHostOnly) {
    if (Result<void> r = RequireHostFilesystem(params); !r) return reply.Answer(Fail(r.error()));
  }
  if (m->ownAnswer) return (this->*m->writes)(params, reply);
  reply.Answer((this->*m->returns)(params, [&reply] { return reply.Gone(); }));
}

void RpcDispatcher::ExecStream(const json::Value& params, Reply& reply) {
  Result<ExecPlan> plan = PlanExec(params, [&reply] { return reply.Gone(); });
  if (!plan) {
    reply.EventError(plan.error());
    return;
  }
  json::Value result = RunStreamed(
      std::move(*plan), [&reply] { return reply.Gone(); },
      [&reply](std::string_view stream, std::string_view chunk) {
        // Held as bytes, which the encoder writes as Base64 straight into the line.
        json::Value::binary_t::container_type bytes(chunk.begin(), chunk.end());
        reply.Event({{"event", stream}, {"data_base64", json::Value::binary(std::move(bytes))}});
      });
  reply.Event({{"event", "result"}, {"result", std::move(result)}});
}

Result<json::Value> RpcDispatcher::Ping(const json::Value&, const CancelProbe&) {
  return json::Value{{"node_id", inventory_.NodeID}, {"ok", true}, {"version", kDaemonVersion}};
}

}  // namespace vizidu::dispatch
