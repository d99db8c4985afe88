#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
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

// A fresh directory of the harness's own under /tmp, removed when the
// process exits: fixtures written as root never go through a fixed name that
// another user could plant a link at. One per process.
inline std::string PrivateTempDir(std::string_view name) {
  static std::string dir;
  FUZZ_CHECK(dir.empty());
  std::string made = "/tmp/vizidu-fuzz-" + std::string(name) + "-XXXXXX";
  FUZZ_CHECK(::mkdtemp(made.data()) != nullptr);
  dir = made;
  ::atexit([] { std::filesystem::remove_all(dir); });
  return made;
}
