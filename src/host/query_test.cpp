#include "host/query.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "host/testing.h"

namespace vizidu::host {
namespace {

// The bytes a host.read of the range gives, read in pieces of piece bytes.
Result<std::string> ReadAll(const std::string& path, int64_t offset, int64_t length, size_t piece = 3) {
  Result<OpenRange> range = OpenReadRange(path, offset, length);
  if (!range) return Fail(range.error());
  std::string bytes;
  Result<int64_t> n = ReadPieces(*range, piece, [&](std::string_view p, bool) {
    bytes.append(p);
    return true;
  });
  if (!n) return Fail(n.error());
  EXPECT_EQ(*n, static_cast<int64_t>(bytes.size()));
  return bytes;
}

TEST(ReadPieces, Positions) {
  TempDir dir;
  const std::string file = dir.file("ten");
  WriteFile(file, "0123456789");
  struct Case {
    int64_t offset, length;
    std::string want;  // content, or the error text after "!"
  } cases[] = {
      {4, 3, "456"},
      {0, 16777216, "0123456789"},
      {1, 9, "123456789"},  // ends on a whole piece
      {10, 1, "!EOF"},
      {1099511627776, 1, "!EOF"},  // 2^40: a position every file system takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.length));
    Result<std::string> got = ReadAll(file, c.offset, c.length);
    if (ExpectOutcome(got, c.want)) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A file that gives short reads before its end is answered with what one
// read gives, never read on to fill the range.
TEST(ReadPieces, ShortReadEndsTheRead) {
  const std::string file = "/proc/kallsyms";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string once(1 << 20, '\0');
  ssize_t n = ::pread(fd.get(), once.data(), once.size(), 0);
  ASSERT_GT(n, 0);
  ASSERT_LT(n, 1 << 20);
  once.resize(static_cast<size_t>(n));
  char more;
  ASSERT_EQ(::pread(fd.get(), &more, 1, n), 1) << "not a short read: the file ends there";
  for (size_t piece : {size_t{1} << 20, size_t{4096}}) {
    Result<std::string> got = ReadAll(file, 0, 16777216, piece);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, once);
  }
}

TEST(ReadPieces, StopsWhenTold) {
  TempDir dir;
  WriteFile(dir.file("f"), "0123456789");
  Result<OpenRange> range = OpenReadRange(dir.file("f"), 0, 10);
  ASSERT_TRUE(range);
  int calls = 0;
  Result<int64_t> n = ReadPieces(*range, 4, [&](std::string_view, bool more) {
    EXPECT_TRUE(more);
    return ++calls < 1;
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*n, 4);
}

TEST(OpenReadRange, NamedPipeIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  Result<OpenRange> got = OpenReadRange(dir.file("pipe"), 0, 1);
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
