#include "base/json_long_strings.h"

#include <string.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"

namespace vizidu::json {
namespace {

#if defined(__x86_64__)
// skipPlain 64 bytes at a time; stops at the block that holds the byte.
__attribute__((target("avx2"))) size_t SkipPlainAvx2(std::string_view s, size_t i) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
  for (; i + 64 <= s.size(); i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i + 32));
    // Signed: bytes from 0x80 up compare below the space too.
    __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                                   _mm256_cmpgt_epi8(space, a));
    stop = _mm256_or_si256(stop, _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)));
    stop = _mm256_or_si256(stop, _mm256_cmpgt_epi8(space, b));
    if (!_mm256_testz_si256(stop, stop)) break;
  }
  return i;
}

// copyPlain 32 bytes at a time; stops at the block that holds the byte.
__attribute__((target("avx2"))) size_t CopyPlainAvx2(std::string_view s, size_t i, char* to) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
  for (; i + 32 <= s.size(); i += 32, to += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                                   _mm256_cmpgt_epi8(space, a));
    if (!_mm256_testz_si256(stop, stop)) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
  }
  return i;
}
#endif

bool IsPlain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// skipPlain that also copies the bytes it passes to to.
size_t copyPlain(std::string_view s, size_t i, char* to, bool vector) {
  const size_t from = i;
#if defined(__x86_64__)
  if (vector && cpu::kHasAvx2) i = CopyPlainAvx2(s, i, to);
#endif
  const size_t tail = i;
  while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  memcpy(to + (tail - from), s.data() + tail, i - tail);
  return i;
}

}  // namespace

size_t skipPlain(std::string_view s, size_t i, bool vector) {
#if defined(__x86_64__)
  if (vector && cpu::kHasAvx2) i = SkipPlainAvx2(s, i);
#endif
  while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

size_t copyLongString(std::string_view s, size_t start, bool vector, std::string& text) {
  if (skipPlain(s.substr(0, std::min(s.size(), start + kLongString)), start, vector) != start + kLongString) {
    return start;
  }
  // Long enough to take out if it stays plain to its end: copied while the
  // end is looked for, so the text is read once.
  size_t end = start;
  text.resize_and_overwrite(s.size() - start, [&](char* to, size_t) {
    end = copyPlain(s, start, to, vector);
    return end - start;
  });
  if (end >= s.size() || s[end] != '"') return start;  // not plain after all: judged like any other
  // Room for the rest of the text was made; give back what a string
  // followed by much more text does not use.
  if (text.capacity() - text.size() > text.size() / 8 + 65536) text.shrink_to_fit();
  return end;
}

}  // namespace vizidu::json
