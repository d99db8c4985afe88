#include "host/content.h"

#include <optional>

#include "base/base64.h"

namespace vizidu::host {

Result<std::string> decodeContent(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return Fail(Error::plain("host write content_base64 must be a string"));
  const std::string& text = value->get_ref<const std::string&>();
  std::optional<std::string> bytes = base64::Decode(text);
  if (!bytes) return Fail(Error::plain("host write content_base64 is invalid"));
  if (bytes->size() > kMaxWriteBytes) {
    return Fail(Error::plain("host write exceeds " + std::to_string(kMaxWriteBytes) + " bytes"));
  }
  // Line breaks and stray bits in the last symbol decode fine but would let
  // two texts name the same bytes. Without line breaks the text has exactly
  // the encoded length, and every whole group of three bytes encodes back to
  // its own four symbols, so only the last group can differ.
  const size_t n = bytes->size();
  bool canonical = text.size() == base64::EncodedLength(n);
  if (canonical && n > 0) {
    const size_t last = (n - 1) / 3 * 3;
    canonical = base64::Encode(std::string_view(*bytes).substr(last)) == std::string_view(text).substr(last / 3 * 4);
  }
  if (!canonical) return Fail(Error::plain("host write content_base64 is not canonical"));
  return std::move(*bytes);
}

}  // namespace vizidu::host
