#include "host/query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "host/testing.h"

namespace vizidu::host {
namespace {

TEST(ReadRange, Positions) {
  TempDir dir;
  const std::string file = dir.file("ten");
  WriteFile(file, "0123456789");
  struct Case {
    int64_t offset, length;
    std::string want;  // content, or the error text after "!"
  } cases[] = {
      {4, 3, "456"},
      {0, 16777216, "0123456789"},
      {10, 1, "!EOF"},
      {1099511627776, 1, "!EOF"},  // 2^40: a position every file system takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length));
    Result<json::Value> got = ReadRange(file, c.offset, c.length);
    if (ExpectOutcome(got, c.want)) {
      EXPECT_EQ((*got)["length"], static_cast<int64_t>(c.want.size()));
      // Written as the string of the bytes' Base64.
      EXPECT_EQ(json::Encode((*got)["content_base64"]).value_or(""), json::Encode(base64::Encode(c.want)).value_or("?"));
    }
  }
}

TEST(ReadRange, NamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  Result<json::Value> got = ReadRange(dir.file("pipe"), 0, 1);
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
