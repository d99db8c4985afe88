#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"

namespace vizidu::host {

// A fresh directory under /tmp that stands in for the temporary root, so
// tests claim prefixes without touching the real /tmp names.
class ScopedRoot {
 public:
  ScopedRoot() {
    char tmpl[] = "/tmp/vizidu-host-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScopedRoot() { std::filesystem::remove_all(path_); }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// For tables whose expectation is either "!" + a plain error's text or a
// success: checks the failure, and answers whether got is a success to check
// further.
template <class T>
bool ExpectOutcome(const Result<T>& got, const std::string& want) {
  if (want.starts_with("!")) {
    EXPECT_FALSE(got);
    if (got) return false;
    EXPECT_EQ(got.error().cls(), Error::Class::kPlain);
    EXPECT_EQ(got.error().text(), want.substr(1));
    return false;
  }
  EXPECT_TRUE(got) << (got ? "" : got.error().text());
  return got.has_value();
}

}  // namespace vizidu::host
