#include "dispatch/host_params.h"

#include <cmath>
#include <optional>

#include "base/base64.h"
#include "host/query.h"

namespace vizidu::dispatch {
namespace {

// A whole number within the signed 64-bit range, from a JSON number. Request
// numbers are doubles; integers built in-process are accepted as they are.
std::optional<int64_t> wholeNumber(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_number_float()) return std::nullopt;
  double d = v->get<double>();
  // 2^63 is exact as a double; every double below it converts exactly.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(d);
}

// Line breaks and stray bits in the last symbol decode fine but would let
// two texts name the same bytes. Without line breaks the text has exactly
// the encoded length, and every whole group of three bytes encodes back to
// its own four symbols, so only the last group can differ.
bool isCanonical(std::string_view text, std::string_view bytes) {
  const size_t n = bytes.size();
  if (text.size() != base64::EncodedLength(n)) return false;
  if (n == 0) return true;
  const size_t last = (n - 1) / 3 * 3;
  return base64::Encode(bytes.substr(last)) == text.substr(last / 3 * 4);
}

}  // namespace

Result<std::string> readString(const json::Value* value, std::string_view label) {
  if (value != nullptr && value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    if (!s.empty() && s.find('\0') == std::string::npos) return s;
  }
  return Fail(Error::plain(std::string(label) + " is not a non-empty NUL-free string"));
}

Result<std::string> absolutePath(const json::Value* value) {
  const std::string* p = value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
  if (p == nullptr || p->empty() || p->find('\0') != std::string::npos) {
    return Fail(Error::plain("host file path must be a non-empty NUL-free string"));
  }
  if ((*p)[0] != '/') return Fail(Error::plain("host file path must be absolute"));
  return *p;
}

Result<ReadParams> decodeRead(const json::Value& params) {
  Result<std::string> path = absolutePath(json::Member(params, "path"));
  if (!path) return Fail(path.error());
  std::optional<int64_t> offset = wholeNumber(json::Member(params, "offset"));
  if (!offset || *offset < 0) return Fail(Error::plain("host read offset must be a non-negative integer"));
  std::optional<int64_t> length = wholeNumber(json::Member(params, "length"));
  if (!length || *length < 1 || *length > host::kMaxReadLength) {
    return Fail(Error::plain("host read length must be between 1 and " + std::to_string(host::kMaxReadLength)));
  }
  return ReadParams{std::move(*path), *offset, *length};
}

Result<std::string> decodeContent(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return Fail(Error::plain("host write content_base64 must be a string"));
  const std::string& text = value->get_ref<const std::string&>();
  std::optional<std::string> bytes = base64::Decode(text);
  if (!bytes) return Fail(Error::plain("host write content_base64 is invalid"));
  if (bytes->size() > kMaxWriteBytes) {
    return Fail(Error::plain("host write exceeds " + std::to_string(kMaxWriteBytes) + " bytes"));
  }
  if (!isCanonical(text, *bytes)) return Fail(Error::plain("host write content_base64 is not canonical"));
  return std::move(*bytes);
}

Result<std::string> prefixPath(const json::Value* value) {
  Result<std::string> prefix = readString(value, "write prefix");
  if (!prefix) return prefix;
  if (Result<void> r = host::CheckWritePrefix(*prefix); !r) return Fail(r.error());
  return prefix;
}

Result<host::Target> relativeTarget(std::string_view prefix, const json::Value* value) {
  Result<std::string> path = readString(value, "host mutation path");
  if (!path) return Fail(path.error());
  return host::RelativeTarget(prefix, std::move(*path));
}

}  // namespace vizidu::dispatch
