#include "dispatch/dispatcher.h"
#include "envwrap/selection.h"
#include "host/mutate.h"
#include "host/query.h"

namespace vizidu::dispatch {

Result<void> RpcDispatcher::RequireHostFilesystem(const json::Value& params) {
  Result<envwrap::RuntimeSpec> runtime = envwrap::runtimeSpecFromParams(params);
  if (!runtime) return Fail(runtime.error());
  if (runtime->Type != "host") return Fail(Error::plain("host file RPC only supports host environments"));
  return {};
}

Result<json::Value> RpcDispatcher::HostStat(const json::Value& params, const CancelProbe&) {
  return host::Stat(json::Member(params, "path"));
}

Result<json::Value> RpcDispatcher::HostList(const json::Value& params, const CancelProbe&) {
  return host::List(json::Member(params, "path"));
}

Result<json::Value> RpcDispatcher::HostRead(const json::Value& params, const CancelProbe&) {
  return host::ReadRange(json::Member(params, "path"), json::Member(params, "offset"), json::Member(params, "length"));
}

Result<host::OpenRange> RpcDispatcher::OpenHostRead(const json::Value& params) {
  if (Result<void> r = RequireHostFilesystem(params); !r) return Fail(r.error());
  return host::OpenReadRange(json::Member(params, "path"), json::Member(params, "offset"), json::Member(params, "length"));
}

Result<json::Value> RpcDispatcher::HostWriteAtomic(const json::Value& params, const CancelProbe&) {
  return host::WriteAtomic(tempRoot_, json::Member(params, "write_prefix"), json::Member(params, "capability"),
                           json::Member(params, "path"), json::Member(params, "content_base64"));
}

Result<json::Value> RpcDispatcher::HostRemove(const json::Value& params, const CancelProbe&) {
  return host::Remove(tempRoot_, json::Member(params, "write_prefix"), json::Member(params, "capability"),
                      json::Member(params, "path"));
}

Result<json::Value> RpcDispatcher::HostRename(const json::Value& params, const CancelProbe&) {
  return host::Rename(tempRoot_, json::Member(params, "write_prefix"), json::Member(params, "capability"),
                      json::Member(params, "source_path"), json::Member(params, "destination_path"));
}

}  // namespace vizidu::dispatch
