#include "base/base64.h"

#include <gtest/gtest.h>

namespace vizidu::base64 {
namespace {

TEST(Base64, EncodeVectors) {
  std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (auto& [in, want] : cases) EXPECT_EQ(Encode(in), want);
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9v\r\nYg==", "foob"},  // line breaks are skipped
      {"Zm9vYg", std::nullopt},  // missing padding
      {"Zm9vYg=", std::nullopt},
      {"Zm9=vYg=", std::nullopt},  // misplaced padding
      {"Zg==Zg==", std::nullopt},  // data after the end
      {"Zm9v!", std::nullopt},
      {"Z===", std::nullopt},
      {"Zh==", "f"},  // non-zero spare bits decode; canonical checks are the caller's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode(c.in), c.want);
  }
}

}  // namespace
}  // namespace vizidu::base64
