#pragma once

#include <string>
#include <string_view>

namespace vizidu::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the sequence at the start of s. Returns its width (1 to 4) and
// stores the code point in *rune when rune is not null; returns 0 when s is
// empty or does not start with a valid, shortest-form, non-surrogate sequence.
inline size_t Decode(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    if (rune) *rune = c;
    return 1;
  }
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < width || b(1) < lo || b(1) > hi) return 0;
  cp = (cp << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (rune) *rune = cp;
  return width;
}

// Whether all of s is valid UTF-8 by Decode's rules.
inline bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w = Decode(s.substr(i), nullptr);
    if (w == 0) return false;
    i += w;
  }
  return true;
}

}  // namespace vizidu::utf8
