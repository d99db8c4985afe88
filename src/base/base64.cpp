#include "base/base64.h"

#include <string.h>

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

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

#if defined(__x86_64__)
#define VIZIDU_BASE64_AVX2 1

// 24 input bytes become 32 symbols per step: each 128-bit lane takes 12
// bytes, spreads every 3 of them over a 32-bit word, cuts the word into four
// 6-bit indices with two multiplies, and turns indices into symbols by adding
// an offset chosen from the index's range. Returns the bytes consumed, a
// multiple of 24; reads at most 4 bytes past them, never past n.
static __attribute__((target("avx2"))) size_t EncodeAvx2(const unsigned char* p, size_t n, char* o) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, o += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12));
    __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(ac, bd);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    __m256i symbols = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), symbols);
  }
  return i;
}

// 32 symbols become 24 bytes per step, as long as all 32 are in the
// alphabet: each symbol is checked by two nibble lookups and turned into its
// value by an offset chosen from its high nibble; the values are packed with
// multiply-adds. Stops before the first block holding anything else (line
// breaks, padding, strays), which the general loop then judges. Returns the
// symbols consumed; writes 32 bytes per 24 produced, so out needs 8 bytes of
// room past them.
static __attribute__((target("avx2"))) size_t DecodeAvx2(const unsigned char* in, size_t n, char* out) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                         0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    __m256i loNibbles = _mm256_and_si256(text, nibble);
    __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/'));
    __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(slash, hiNibbles)));
    __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
  }
  return i;
}

#endif

static void AppendWith(std::string& out, std::string_view data, bool vector) {
  const size_t start = out.size();
  const size_t end = start + EncodedLength(data.size());
  // The new bytes are all written here, so they need no zero fill first. The
  // size handed to the callback may exceed the one asked for; only end counts.
  out.resize_and_overwrite(end, [&](char* buf, size_t) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    size_t done = 0;
#ifdef VIZIDU_BASE64_AVX2
    if (vector && cpu::kHasAvx2) done = EncodeAvx2(p, data.size(), buf + start);
#endif
    (void)vector;
    EncodeInto(p + done, data.size() - done, buf + start + done / 3 * 4);
    return end;
  });
}

void Append(std::string& out, std::string_view data) { AppendWith(out, data, true); }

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

// Fast path: whole quanta of four alphabet symbols, no line breaks or
// padding, decoded into out, whose storage needs no zero fill first. Stops
// before the last quantum (it may be padded) and at the first quantum it
// cannot take; the number of text bytes decoded.
static size_t DecodeQuanta(std::string_view text, bool vector, std::string& out) {
  size_t i = 0;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* dst, size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t o = 0;
#ifdef VIZIDU_BASE64_AVX2
    // Leaves the last quantum and room for the wide stores.
    if (vector && cpu::kHasAvx2 && text.size() >= 48) {
      i = DecodeAvx2(in, text.size() - 16, dst);
      o = i / 4 * 3;
    }
#endif
    (void)vector;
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
  return i;
}

// The bytes of a final quantum of have symbols and its padding, appended to
// out; false when the quantum is incomplete.
static bool AppendLastQuantum(uint32_t acc, int have, int padding, std::string& out) {
  if (have == 0 && padding == 0) return true;
  if (have + padding != 4) return false;
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {  // have == 3
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return true;
}

// The general loop, for what the fast path left: line breaks, padding and
// anything outside the alphabet. Appends to out; false when the text is not
// Base64.
static bool DecodeRest(std::string_view text, std::string& out) {
  uint32_t acc = 0;
  int have = 0;     // symbols in the current quantum
  int padding = 0;  // "=" seen in the current quantum
  bool ended = false;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (ended) return false;  // data after a padded quantum
    if (ch == '=') {
      if (have + padding < 2) return false;
      ++padding;
      if (have + padding == 4) ended = true;
      continue;
    }
    if (padding > 0) return false;
    signed char v = kDecode[static_cast<unsigned char>(ch)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  return AppendLastQuantum(acc, have, padding, out);
}

static std::optional<std::string> DecodeWith(std::string_view text, bool vector) {
  std::string out;
  text.remove_prefix(DecodeQuanta(text, vector, out));
  if (!DecodeRest(text, out)) return std::nullopt;
  return out;
}

std::optional<std::string> Decode(std::string_view text) { return DecodeWith(text, true); }

namespace scalar {
void Append(std::string& out, std::string_view data) { AppendWith(out, data, false); }
std::optional<std::string> Decode(std::string_view text) { return DecodeWith(text, false); }
}  // namespace scalar

}  // namespace vizidu::base64
