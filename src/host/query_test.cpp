#include "host/query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "host/testing.h"

namespace vizidu::host {
namespace {

const std::string kBadOffset = "host read offset must be a non-negative integer";
const std::string kBadLength = "host read length must be between 1 and 16777216";

TEST(ReadRange, NumberRules) {
  TempDir dir;
  const std::string file = dir.file("ten");
  WriteFile(file, "0123456789");
  const json::Value path = file;
  struct Case {
    json::Value offset, length;
    std::string want;  // content, or the error text after "!"
  } cases[] = {
      {4.0, 3.0, "456"},
      {json::Value(4), json::Value(3), "456"},  // integers built in-process
      {0.0, 16777216.0, "0123456789"},
      {2.5, 1.0, "!" + kBadOffset},
      {-1.0, 1.0, "!" + kBadOffset},
      {"1", 1.0, "!" + kBadOffset},
      {nullptr, 1.0, "!" + kBadOffset},
      {true, 1.0, "!" + kBadOffset},
      {9223372036854775808.0, 1.0, "!" + kBadOffset},  // 2^63
      {1e300, 1.0, "!" + kBadOffset},
      {2.5, 0.0, "!" + kBadOffset},  // offset first
      {0.0, 0.0, "!" + kBadLength},
      {0.0, 16777217.0, "!" + kBadLength},
      {0.0, 1.5, "!" + kBadLength},
      {0.0, "4", "!" + kBadLength},
      {0.0, -9223372036854775808.0, "!" + kBadLength},
      {10.0, 1.0, "!EOF"},
      {1099511627776.0, 1.0, "!EOF"},  // 2^40: a position every file system takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Encode(c.offset).value_or("?") + " " + json::Encode(c.length).value_or("?"));
    Result<json::Value> got = ReadRange(&path, &c.offset, &c.length);
    if (ExpectOutcome(got, c.want)) {
      EXPECT_EQ((*got)["length"], static_cast<int64_t>(c.want.size()));
      // Written as the string of the bytes' Base64.
      EXPECT_EQ(json::Encode((*got)["content_base64"]).value_or(""), json::Encode(base64::Encode(c.want)).value_or("?"));
    }
  }
  const json::Value offset = 0.0, length = 1.0;
  EXPECT_EQ(ReadRange(&path, nullptr, &length).error().text(), kBadOffset);
  EXPECT_EQ(ReadRange(&path, &offset, nullptr).error().text(), kBadLength);
}

TEST(ReadRange, NamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const json::Value path = dir.file("pipe"), offset = 0.0, length = 1.0;
  Result<json::Value> got = ReadRange(&path, &offset, &length);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "host path is not a regular file: " + dir.file("pipe"));
}

TEST(Metadata, ExactIntegers) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = (int64_t{1} << 53) + 1;  // not representable as a double
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 123456789;
  json::Value m = metadata("/x", st);
  Result<std::string> text = json::Encode(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"mode":420,"mtime_ns":1700000000123456789,"path":"/x","size":9007199254740993,"type":"file"})");
  st.st_mode = S_IFLNK | 0777;
  EXPECT_EQ(metadata("/x", st, "x")["size"], 0);
  EXPECT_EQ(metadata("/x", st, "x")["name"], "x");
}

}  // namespace
}  // namespace vizidu::host
