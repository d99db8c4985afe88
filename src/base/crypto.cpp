/*
 * Supplies random bytes, version-4 UUID text, hexadecimal text, SHA-256 digests and a
 * timing-independent comparison, on top of getrandom and OpenSSL. The UUID path draws 16 bytes
 * from RandomBytes, overwrites the fixed bits and formats the result through Hex. No state is kept
 * between calls.
 */
#include "base/crypto.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include "base/fd.h"

namespace vizidu::crypto {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked for, so each pass requests only the remainder,
    // starting at offset done.
    ssize_t got = RetryEintr([&] { return ::getrandom(out.data() + done, n - done, 0); });
    if (got < 0) return Fail(Error::fromErrno(errno));
    done += static_cast<size_t>(got);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> NewUUID() {
  Result<std::string> raw = RandomBytes(16);
  if (!raw) return raw;
  std::string& b = *raw;
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vizidu::crypto
