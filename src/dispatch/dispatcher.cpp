#include "dispatch/dispatcher.h"

#include <array>
#include <utility>

#include "host/prefix.h"

namespace vizidu::dispatch {
namespace {

using Handler = Result<json::Value> (RpcDispatcher::*)(const json::Value&, const CancelProbe&);

struct Method {
  std::string_view name;
  Handler handler;
};

constexpr std::array kMethods = {
    Method{"ping", &RpcDispatcher::Ping},
    Method{"node.info", &RpcDispatcher::NodeInfo},
    Method{"env.open", &RpcDispatcher::EnvOpen},
    Method{"env.close", &RpcDispatcher::EnvClose},
    Method{"env.status", &RpcDispatcher::EnvStatus},
    Method{"exec", &RpcDispatcher::Exec},
    Method{"host.stat", &RpcDispatcher::HostStat},
    Method{"host.list", &RpcDispatcher::HostList},
    Method{"host.read", &RpcDispatcher::HostRead},
    Method{"host.write_atomic", &RpcDispatcher::HostWriteAtomic},
    Method{"host.remove", &RpcDispatcher::HostRemove},
    Method{"host.rename", &RpcDispatcher::HostRename},
};

}  // namespace

RpcDispatcher::RpcDispatcher(inventory::Inventory inventory)
    : inventory_(std::move(inventory)), tempRoot_(host::DetectTemporaryRoot()) {}

Result<json::Value> RpcDispatcher::Dispatch(std::string_view method, const json::Value& params,
                                            const CancelProbe& probe) {
  for (const Method& m : kMethods) {
    if (m.name == method) return (this->*m.handler)(params, probe);
  }
  return Fail(Error::plain("unknown RPC method: " + std::string(method)));
}

Result<json::Value> RpcDispatcher::Ping(const json::Value&, const CancelProbe&) {
  return json::Value{{"node_id", inventory_.NodeID}, {"ok", true}, {"version", kDaemonVersion}};
}

}  // namespace vizidu::dispatch
