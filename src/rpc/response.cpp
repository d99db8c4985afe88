#include "rpc/response.h"

#include <utility>

namespace vizidu::rpc {
namespace {

// The members of an object response, one by one, the error's message cut
// to its limit. The response is never copied whole: a copy recurses once
// per nesting level of its id.
Result<std::string> EncodeBounded(const json::Value& response, size_t limit) {
  std::string out = "{";
  for (const auto& [key, member] : response.get_ref<const json::Object&>()) {
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, key);
    out.push_back(':');
    if (key == "error" && member.is_object()) {
      json::Value error = member;  // a few scalars: type, message, errno
      const json::Value* message = json::Member(member, "message");
      error["message"] = message ? rpcwire::BoundedUTF8(*message, rpcwire::kMessageLimit) : "";
      if (Result<void> r = json::Append(out, error); !r) return Fail(r.error());
    } else if (Result<void> r = json::Append(out, member); !r) {
      return Fail(r.error());
    }
    if (out.size() > limit) return Fail(Error::plain("response too large"));
  }
  out += "}\n";
  if (out.size() > limit) return Fail(Error::plain("response too large"));
  return out;
}

}  // namespace

Result<void> WriteResponse(Writer& w, const json::Value& response) {
  Result<std::string> line = response.is_object() ? EncodeBounded(response, rpcwire::kResponseLimit)
                                                  : rpcwire::EncodeJSONResponse(response, rpcwire::kResponseLimit);
  if (!line) {
    // The id is appended, never copied into a new response value: a copy
    // recurses once per nesting level of the id.
    std::string fallback = "{\"error\":";
    if (Result<void> r = json::Append(fallback, rpcwire::ErrorPayload(rpcwire::ResponseTooLarge())); !r) return Fail(r.error());
    fallback += ",\"id\":";
    const json::Value* id = json::Member(response, "id");
    if (Result<void> r = json::Append(fallback, id ? *id : json::Value()); !r) return Fail(r.error());
    fallback += "}\n";
    if (fallback.size() > rpcwire::kResponseLimit) return Fail(Error::plain("response too large"));
    line = std::move(fallback);
  }
  return w.Write(*line);
}

bool WriteAnswer(Writer& w, json::Value id, Result<json::Value> result) {
  // Values are moved, never copied: copying recurses once per nesting level.
  json::Value response = json::Value::object();
  response["id"] = std::move(id);
  if (result) {
    response["result"] = std::move(*result);
  } else {
    response["error"] = rpcwire::ErrorPayload(result.error());
  }
  return WriteResponse(w, response) && w.Flush();
}

}  // namespace vizidu::rpc
