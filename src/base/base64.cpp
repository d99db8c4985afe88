#include "base/base64.h"

#include <string.h>

#include <array>

namespace vizidu::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kDecode = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}();

}  // namespace

size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Two output symbols per table entry: one lookup per 12 input bits.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

// Encodes n bytes of p into o, which has room for EncodedLength(n).
void EncodeInto(const unsigned char* p, size_t n, char* o) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    memcpy(o, kPairs[v >> 12].data(), 2);
    memcpy(o + 2, kPairs[v & 4095].data(), 2);
    o += 4;
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

void Append(std::string& out, std::string_view data) {
  const size_t start = out.size();
  const size_t end = start + EncodedLength(data.size());
  // The new bytes are all written here, so they need no zero fill first. The
  // size handed to the callback may exceed the one asked for; only end counts.
  out.resize_and_overwrite(end, [&](char* buf, size_t) {
    EncodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf + start);
    return end;
  });
}

std::string Encode(std::string_view data) {
  std::string out;
  Append(out, data);
  return out;
}

// The 12 bits of two symbols per table entry, -1 when either is outside the
// alphabet: one lookup per two input bytes.
const std::array<int16_t, 65536> kDecodePairs = [] {
  std::array<int16_t, 65536> t{};
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      int va = kDecode[a], vb = kDecode[b];
      t[a << 8 | b] = static_cast<int16_t>(va < 0 || vb < 0 ? -1 : va << 6 | vb);
    }
  }
  return t;
}();

std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  // Fast path: whole quanta of four alphabet symbols, no line breaks or
  // padding, decoded into storage that needs no zero fill first; whatever
  // remains goes through the general loop below.
  size_t i = 0;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* dst, size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t o = 0;
    for (; i + 4 < text.size(); i += 4) {
      int32_t hi = kDecodePairs[in[i] << 8 | in[i + 1]], lo = kDecodePairs[in[i + 2] << 8 | in[i + 3]];
      if ((hi | lo) < 0) break;
      uint32_t v = static_cast<uint32_t>(hi) << 12 | static_cast<uint32_t>(lo);
      dst[o] = static_cast<char>(v >> 16);
      dst[o + 1] = static_cast<char>(v >> 8);
      dst[o + 2] = static_cast<char>(v);
      o += 3;
    }
    return o;
  });
  text.remove_prefix(i);
  uint32_t acc = 0;
  int have = 0;     // symbols in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  bool ended = false;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ended) return std::nullopt;  // data after a padded quantum
    if (ch == '=') {
      if (have + padding < 2) return std::nullopt;
      ++padding;
      if (have + padding == 4) ended = true;
      continue;
    }
    if (padding > 0) return std::nullopt;
    signed char v = kDecode[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return out;
  if (have + padding != 4) return std::nullopt;
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {  // have == 3
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace vizidu::base64
