// Base64 against a plain bit-by-bit reference, both ways.
#include <optional>
#include <string>

#include "base/base64.h"
#include "check.h"

using namespace vizidu;

namespace {

// Every fuzz input is used twice: as raw bytes to encode and decode back, and as possibly
// malformed text to decode. The reference functions are kept simple and share only the alphabet,
// so a disagreement with the library's result fails a check.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string RefEncode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = 0;
    size_t k = std::min<size_t>(3, in.size() - i);
    for (size_t j = 0; j < 3; ++j) n = n << 8 | (j < k ? static_cast<unsigned char>(in[i + j]) : 0);
    // k input bytes yield k + 1 symbols, then padding. The single byte 0x4D gives n = 0x4D0000,
    // symbols 19 and 16, hence "TQ==".
    for (size_t j = 0; j < 4; ++j) out.push_back(j <= k ? kAlphabet[(n >> (18 - 6 * j)) & 63] : '=');
  }
  return out;
}

int Symbol(char c) {
  for (int i = 0; i < 64; ++i) {
    if (kAlphabet[i] == c) return i;
  }
  return -1;
}

// Standard padded text; CR and LF anywhere are skipped; "=" only as the
// last one or two symbols of the last group; unused bits may be set.
std::optional<std::string> RefDecode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    size_t pad = 0;
    // An "=" anywhere else leaves pad unchanged and is rejected below, as Symbol returns -1 for
    // it.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = j < 4 - pad ? Symbol(s[i + j]) : 0;
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    // Leftover low bits are dropped: "TR==" decodes to 0x4D just as "TQ==" does.
    for (size_t j = 0; j < 3 - pad; ++j) out.push_back(static_cast<char>((n >> (16 - 8 * j)) & 0xff));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  std::string encoded = base64::Encode(in);
  FUZZ_CHECK(encoded == RefEncode(in));
  FUZZ_CHECK(encoded.size() == base64::EncodedLength(in.size()));
  std::string appended = "prefix";
  base64::Append(appended, in);
  // Append must leave the text already in the string untouched.
  FUZZ_CHECK(appended == "prefix" + encoded);
  std::optional<std::string> back = base64::Decode(encoded);
  FUZZ_CHECK(back && *back == in);

  std::optional<std::string> got = base64::Decode(in);
  std::optional<std::string> want = RefDecode(in);
  // Both must agree on rejection before the bytes are compared.
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) FUZZ_CHECK(*got == *want);
  return 0;
}
