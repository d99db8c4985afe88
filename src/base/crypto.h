#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vizidu::crypto {

// n bytes from the operating system's secure random source.
Result<std::string> RandomBytes(size_t n);
// Lower-case hexadecimal text of bytes.
std::string Hex(std::string_view bytes);
// Canonical lower-case text of a random version-4 UUID.
Result<std::string> NewUUID();
// The 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vizidu::crypto
