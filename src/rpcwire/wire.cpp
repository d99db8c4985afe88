/*
 * Turns an Error into the JSON object a peer receives, and encodes response lines under a byte
 * limit. ErrorPayload takes the type from the outermost error alone but searches the cause chain
 * for the errno, so a wrapped path error has the type "Error" and can still carry ENOENT. The
 * functions share no state.
 */
#include "rpcwire/wire.h"

#include <errno.h>

#include <utility>

namespace vizidu::rpcwire {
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
      // A cause the table does not name falls through to EIO. EPERM is one: it gives EIO here, but
      // EACCES when the chain holds no path error.
      if (const char* name = ErrnoName(cause->errnum())) return name;
    }
    return "EIO";
  }
  if (e.hasErrno(ENOENT)) return "ENOENT";
  if (e.hasErrno(EACCES) || e.hasErrno(EPERM)) return "EACCES";
  // Other numbers get no member: a bare EROFS ends here, while a path error caused by it is named.
  return nullptr;
}

std::string Cut(std::string s, size_t limit) {
  if (s.size() > limit) s.resize(limit);
  return s;
}

}  // namespace

Error RequestTooLarge() { return Error::kinded("RequestTooLarge", "request too large"); }

Error ResponseTooLarge() {
  return Error::kinded("ResponseTooLarge", "RPC response exceeded the configured byte limit");
}

Error EmptyRequest() { return Error::kinded("EmptyRequest", "empty request"); }

Error MissingMethod() { return Error::valueError("request requires string method and object params"); }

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
  // A value that cannot be encoded gives an empty string, the same as null.
  Result<std::string> text = json::Encode(v);
  return text ? Cut(std::move(*text), limit) : "";
}

std::string BoundedUTF8(const Error& e, size_t limit) { return Cut(e.text(), limit); }

Result<std::string> EncodeJSONResponse(const json::Value& v, size_t limit) {
  std::string out;
  if (Result<void> r = json::Append(out, v); !r) return Fail(r.error());
  // Added before the size check so that it counts: 10 encoded bytes need a limit of 11.
  out.push_back('\n');
  if (out.size() > limit) return Fail(Error::plain("response too large"));
  return out;
}

bool EndsEventStream(const json::Value& line) {
  if (!line.is_object()) return false;
  const json::Value* event = json::Member(line, "event");
  // The error member matters only when there is no event member; a line with another event does
  // not end the stream, whatever else it holds.
  if (event == nullptr) return json::Member(line, "error") != nullptr;
  return *event == "result" || *event == "error";
}

}  // namespace vizidu::rpcwire
