#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string_view>

// A property every input must keep; a failure is a finding, so it aborts
// and libFuzzer saves the input.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                    \
    }                                                                             \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The unsigned big-endian number in s (at most 8 bytes).
inline uint64_t BigEndian(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}
