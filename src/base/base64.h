#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vizidu::base64 {

// Standard alphabet, padded.
size_t EncodedLength(size_t n);
void Append(std::string& out, std::string_view data);
std::string Encode(std::string_view data);

// Decodes standard padded Base64. Carriage returns and line feeds anywhere
// are skipped; any other byte outside the alphabet and any missing or
// misplaced "=" fails. Non-zero unused bits in the last symbol are accepted
// (callers that need canonical text compare a re-encoding).
std::optional<std::string> Decode(std::string_view text);

// The portable routines, which the vectorised ones (chosen at run time from
// the CPU's features) must match byte for byte.
namespace scalar {
void Append(std::string& out, std::string_view data);
std::optional<std::string> Decode(std::string_view text);
}  // namespace scalar

}  // namespace vizidu::base64
