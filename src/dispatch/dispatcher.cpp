#include "dispatch/dispatcher.h"

#include <array>
#include <utility>

#include "host/prefix.h"

namespace vizidu::dispatch {
namespace {

using Handler = Result<json::Value> (RpcDispatcher::*)(const json::Value&, const CancelProbe&);

// Host file requests see the node's own file system: one aimed at a
// container is refused before any of its parameters is read.
enum class Scope { kAny, kHostOnly };

struct Method {
  std::string_view name;
  Handler handler;
  Scope scope = Scope::kAny;
};

// Every method that answers with one response line. Two requests are routed
// by the connection before this table: exec.stream, because it writes event
// lines to the connection while the command runs instead of returning one
// value; and host.read, which the connection may answer piece by piece
// (RpcDispatcher::OpenHostRead) and otherwise hands on to this table.
constexpr std::array kMethods = {
    Method{"ping", &RpcDispatcher::Ping},
    Method{"node.info", &RpcDispatcher::NodeInfo},
    Method{"env.open", &RpcDispatcher::EnvOpen},
    Method{"env.close", &RpcDispatcher::EnvClose},
    Method{"env.status", &RpcDispatcher::EnvStatus},
    Method{"exec", &RpcDispatcher::Exec},
    Method{"host.stat", &RpcDispatcher::HostStat, Scope::kHostOnly},
    Method{"host.list", &RpcDispatcher::HostList, Scope::kHostOnly},
    Method{"host.read", &RpcDispatcher::HostRead, Scope::kHostOnly},
    Method{"host.write_atomic", &RpcDispatcher::HostWriteAtomic, Scope::kHostOnly},
    Method{"host.remove", &RpcDispatcher::HostRemove, Scope::kHostOnly},
    Method{"host.rename", &RpcDispatcher::HostRename, Scope::kHostOnly},
};

}  // namespace

RpcDispatcher::RpcDispatcher(inventory::Inventory inventory)
    : inventory_(std::move(inventory)), tempRoot_(host::DetectTemporaryRoot()) {}

Result<json::Value> RpcDispatcher::Dispatch(std::string_view method, const json::Value& params,
                                            const CancelProbe& probe) {
  for (const Method& m : kMethods) {
    if (m.name != method) continue;
    if (m.scope == Scope::kHostOnly) {
      if (Result<void> r = RequireHostFilesystem(params); !r) return Fail(r.error());
    }
    return (this->*m.handler)(params, probe);
  }
  return Fail(Error::plain("unknown RPC method: " + std::string(method)));
}

Result<json::Value> RpcDispatcher::Ping(const json::Value&, const CancelProbe&) {
  return json::Value{{"node_id", inventory_.NodeID}, {"ok", true}, {"version", kDaemonVersion}};
}

}  // namespace vizidu::dispatch
