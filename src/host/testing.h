#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/error.h"
#include "base/testing.h"

namespace vizidu::host {

// A fresh directory stands in for the temporary root, so tests claim
// prefixes without touching the real /tmp names.
using vizidu::testing::TempDir;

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
