#include "dispatch/dispatcher.h"
#include "envsession/spec.h"

namespace vizidu::dispatch {
namespace {

// The session a close or status names: the name parameter when it is a
// non-empty string, else the name of a parsable _env.
std::string namedSession(const json::Value& params, Result<envsession::Spec>* parsed) {
  const json::Value* name = json::Member(params, "name");
  if (name != nullptr && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    return name->get<std::string>();
  }
  *parsed = envsession::ParseSpec(params);
  return *parsed ? (*parsed)->Name : std::string();
}

}  // namespace

Result<json::Value> RpcDispatcher::EnvOpen(const json::Value& params, const CancelProbe& probe) {
  Result<envsession::Spec> spec = envsession::ParseSpec(params);
  if (!spec) return Fail(spec.error());
  return sessions_.Open(*spec, probe);
}

// A _env that does not parse is no reason to refuse a close: the name stays
// empty and Close reports that.
Result<json::Value> RpcDispatcher::EnvClose(const json::Value& params, const CancelProbe&) {
  Result<envsession::Spec> parsed = envsession::Spec{};
  return sessions_.Close(namedSession(params, &parsed));
}

Result<json::Value> RpcDispatcher::EnvStatus(const json::Value& params, const CancelProbe&) {
  Result<envsession::Spec> parsed = envsession::Spec{};
  std::string name = namedSession(params, &parsed);
  if (!parsed) return Fail(parsed.error());
  return sessions_.Status(name);
}

}  // namespace vizidu::dispatch
