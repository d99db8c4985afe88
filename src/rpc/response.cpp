#include "rpc/response.h"

#include <errno.h>

#include <utility>

namespace vizidu::rpc {
namespace {

const char* ErrnoName(int number) {
  switch (number) {
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case EEXIST: return "EEXIST";
    case EXDEV: return "EXDEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case ENOSPC: return "ENOSPC";
    case EROFS: return "EROFS";
    case ELOOP: return "ELOOP";
    default: return nullptr;
  }
}

// The errno member, if any: a path error anywhere in the chain decides by its
// cause; otherwise ENOENT, then EACCES/EPERM, anywhere in the chain.
const char* ErrnoMember(const Error& e) {
  if (const Error* p = e.findClass(Error::Class::kPath)) {
    const Error* cause = p->cause();
    if (cause && cause->cls() == Error::Class::kErrno) {
      if (const char* name = ErrnoName(cause->errnum())) return name;
    }
    return "EIO";
  }
  if (e.hasErrno(ENOENT)) return "ENOENT";
  if (e.hasErrno(EACCES) || e.hasErrno(EPERM)) return "EACCES";
  return nullptr;
}

std::string Cut(std::string s, size_t limit) {
  if (s.size() > limit) s.resize(limit);
  return s;
}

}  // namespace

std::string errorType(const Error& e) {
  switch (e.cls()) {
    case Error::Class::kKinded: return e.kind();
    case Error::Class::kPath:
    case Error::Class::kNetwork:
    case Error::Class::kErrno: return "OSError";
    case Error::Class::kJsonType: return "UnmarshalTypeError";
    default: return "Error";
  }
}

json::Value ErrorPayload(const Error& e) {
  json::Value out = json::Value::object();
  out["type"] = errorType(e);
  out["message"] = BoundedUTF8(e, kMessageLimit);
  if (const char* name = ErrnoMember(e)) out["errno"] = name;
  return out;
}

std::string BoundedUTF8(const json::Value& v, size_t limit) {
  if (v.is_string()) return Cut(v.get<std::string>(), limit);
  if (v.is_null()) return "";
  Result<std::string> text = json::Encode(v);
  return text ? Cut(std::move(*text), limit) : "";
}

std::string BoundedUTF8(const Error& e, size_t limit) { return Cut(e.text(), limit); }

Result<std::string> EncodeJSONResponse(const json::Value& v, size_t limit) {
  std::string out;
  if (Result<void> r = json::Append(out, v); !r) return Fail(r.error());
  out.push_back('\n');
  if (out.size() > limit) return Fail(Error::plain("response too large"));
  return out;
}

Result<void> WriteResponse(Writer& w, const json::Value& response) {
  Result<std::string> line;
  const json::Value* error = json::Member(response, "error");
  if (error && error->is_object()) {
    json::Value copy = response;
    json::Value& err = copy["error"];
    const json::Value* message = json::Member(err, "message");
    err["message"] = message ? BoundedUTF8(*message, kMessageLimit) : "";
    line = EncodeJSONResponse(copy, kResponseLimit);
  } else {
    line = EncodeJSONResponse(response, kResponseLimit);
  }
  if (!line) {
    json::Value fallback = json::Value::object();
    const json::Value* id = json::Member(response, "id");
    fallback["id"] = id ? *id : json::Value();
    fallback["error"] = {{"type", "ResponseTooLarge"}, {"message", "RPC response exceeded the configured byte limit"}};
    line = EncodeJSONResponse(fallback, kResponseLimit);
    if (!line) return Fail(line.error());
  }
  return w.Write(*line);
}

}  // namespace vizidu::rpc
