/*
 * Runs the three mutations against a real directory tree and checks both their results and what is
 * left on disk. The fixture claims a prefix inside one temporary directory and keeps a second one
 * as the outside, which links planted in the prefix point to. Tests arrange and inspect files by
 * their on-disk path, while requests go through the claim and target parsing. The last three tests
 * race threads to check link refusal, whole-file replacement and separate temporary files.
 */
#include "host/mutate.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/testing.h"

namespace vizidu::host {
namespace {

namespace fs = std::filesystem;

// The path as a request spells it. ClaimedPrefix strips "/tmp/" and joins the rest to root_, so
// the directory is made there, not directly in /tmp.
const std::string kPrefix = "/tmp/zelvo-vfs-write-poc-m";
// Must stay the same for the whole test: the marker holds its digest, and a claim with another
// value fails with EROFS.
const std::string kCapability = "cap";

class MutateTest : public ::testing::Test {
 protected:
  // The claim has to come before a test plants its own entries, because a directory that has
  // entries but no marker is refused with EROFS.
  void SetUp() override {
    ASSERT_TRUE(Write("seed", "x"));  // claims the prefix
    ::mkdir(outside_.path().c_str(), 0700);
    WriteFile(outside_.file("victim"), "keep me");
  }

  // Each mutation claims the prefix afresh, as a request does.
  Result<json::Value> Write(const std::string& rel, const std::string& bytes) {
    Result<ClaimedDir> dir = ClaimedPrefix(root_.path(), kPrefix, kCapability);
    if (!dir) return Fail(dir.error());
    return WriteAtomic(*dir, Below(rel), bytes);
  }
  Result<json::Value> Delete(const std::string& rel) {
    Result<ClaimedDir> dir = ClaimedPrefix(root_.path(), kPrefix, kCapability);
    if (!dir) return Fail(dir.error());
    return Remove(*dir, Below(rel));
  }
  Result<json::Value> Move(const std::string& from, const std::string& to) {
    Result<ClaimedDir> dir = ClaimedPrefix(root_.path(), kPrefix, kCapability);
    if (!dir) return Fail(dir.error());
    return Rename(*dir, Below(from), Below(to));
  }
  // Parses the target as a request would: "a/b" gives the parts "a" and "b", with the full request
  // path kept for the result.
  static Target Below(const std::string& rel) {
    Result<Target> target = RelativeTarget(kPrefix, kPrefix + "/" + rel);
    EXPECT_TRUE(target) << rel;
    return target ? std::move(*target) : Target{};
  }
  std::string Dir() const { return root_.file("zelvo-vfs-write-poc-m"); }
  std::string In(const std::string& rel) const { return Dir() + "/" + rel; }

  // Everything outside the prefix is exactly as SetUp left it.
  void ExpectOutsideUntouched() {
    // The count catches a removed victim, which the loop over names alone would miss.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(outside_.path())) {
      ++n;
      EXPECT_EQ(e.path().filename(), "victim");
    }
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ReadFile(outside_.file("victim")), "keep me");
  }
  void ExpectNoTemporaryFiles() {
    // The recursive iterator does not enter links to directories by default, so a link to outside_
    // is not searched.
    for (const auto& e : fs::recursive_directory_iterator(Dir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".zelvo-vfs-write-")) << e.path();
    }
  }

  TempDir root_;
  TempDir outside_;
};

// ASSERT_FALSE returns from this helper before error() is reached on a success; the calling test
// carries on.
void ExpectErrno(const Result<json::Value>& r, int number) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isErrno(number)) << r.error().text();
}

TEST_F(MutateTest, WriteCreatesDirectoriesAndReplacesFiles) {
  Result<json::Value> r = Write("a/b/c.txt", "hello");
  ASSERT_TRUE(r) << r.error().text();
  // The result names the request path, not the place under root_.
  EXPECT_EQ((*r)["path"], kPrefix + "/a/b/c.txt");
  EXPECT_EQ((*r)["type"], "file");
  EXPECT_EQ((*r)["size"], 5);
  EXPECT_EQ((*r)["atomic"], true);
  struct stat st;
  ASSERT_EQ(::stat(In("a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ((*r)["mtime_ns"].get<int64_t>(), int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  // The mode comes from the temporary file, created 0600 and renamed into place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"a", "a/b"}) {
    ASSERT_EQ(::stat(In(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A shorter text shows that the old file is replaced, not overwritten in place: 5 bytes become
  // 2, with no tail left.
  r = Write("a/b/c.txt", "hi");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["size"], 2);
  EXPECT_EQ(ReadFile(In("a/b/c.txt")), "hi");
  r = Write("empty", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["size"], 0);
  ExpectNoTemporaryFiles();
}

TEST_F(MutateTest, TargetsThatAreNotRegularFiles) {
  ASSERT_EQ(::mkdir(In("c.txt").c_str(), 0700), 0);
  Result<json::Value> r = Write("c.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "IsADirectoryError");
  // The message carries just the last component, not the whole path.
  EXPECT_EQ(r.error().text(), "path is a directory: c.txt");
  r = Delete("c.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "IsADirectoryError");
  EXPECT_EQ(r.error().text(), "path is a directory: c.txt");

  // The type is read with fstatat and the pipe is not opened, so the test cannot hang waiting for
  // a peer.
  ASSERT_EQ(::mkfifo(In("pipe").c_str(), 0600), 0);
  ExpectErrno(Write("pipe", "x"), EACCES);
  ExpectErrno(Delete("pipe"), EACCES);
  // The link is refused even though it leads to a regular file, since the check looks at the link
  // itself.
  ASSERT_EQ(::symlink(outside_.file("victim").c_str(), In("link").c_str()), 0);
  ExpectErrno(Write("link", "x"), ELOOP);
  ExpectErrno(Delete("link"), ELOOP);
  ExpectOutsideUntouched();
  ExpectNoTemporaryFiles();
}

TEST_F(MutateTest, LinkOnTheWayIsRefusedForEveryMutation) {
  ASSERT_EQ(::symlink(outside_.path().c_str(), In("away").c_str()), 0);
  ASSERT_TRUE(Write("in/file", "x"));
  ExpectErrno(Write("away/new", "x"), ELOOP);
  ExpectErrno(Write("away/victim", "x"), ELOOP);
  // For "away", mkdirat reports EEXIST and the open that follows gives ELOOP, so the walk stops
  // before "sub" could be made outside.
  ExpectErrno(Write("away/sub/new", "x"), ELOOP);
  ExpectErrno(Delete("away/victim"), ELOOP);
  // Rename walks the source first and then the destination, so a link is tried on either side.
  ExpectErrno(Move("away/victim", "in/stolen"), ELOOP);
  ExpectErrno(Move("in/file", "away/planted"), ELOOP);
  ExpectErrno(Move("in/file", "away/victim"), ELOOP);
  ExpectOutsideUntouched();
  EXPECT_EQ(ReadFile(In("in/file")), "x");
}

TEST_F(MutateTest, RenameMovesLinksAsThemselves) {
  ASSERT_EQ(::symlink(outside_.file("victim").c_str(), In("link").c_str()), 0);
  Result<json::Value> r = Move("link", "moved");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["type"], "file");
  struct stat st;
  ASSERT_EQ(::lstat(In("moved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The size of a link is the length of the path it holds, not the size of the victim.
  EXPECT_EQ((*r)["size"], st.st_size);
  ExpectOutsideUntouched();
}

// A directory on the way flips between a real directory and a link to the
// outside while mutations run; none of them may ever land outside.
TEST_F(MutateTest, LinkSwappedInMidRequestNeverRedirects) {
  // "victim" exists both in "d" and outside, so a redirected move would find a file to act on
  // instead of failing with ENOENT.
  ASSERT_TRUE(Write("d/victim", "inside"));
  ASSERT_EQ(::symlink(outside_.path().c_str(), In("flip").c_str()), 0);
  std::atomic<bool> stop = false;
  // RENAME_EXCHANGE swaps the two names atomically, so "d" exists at any moment, as the directory
  // or as the link.
  std::thread swapper([&] {
    while (!stop) (void)::renameat2(AT_FDCWD, In("d").c_str(), AT_FDCWD, In("flip").c_str(), RENAME_EXCHANGE);
  });
  int succeeded = 0;
  int refused = 0;
  // Stops once both outcomes were seen 20 times, or after 30000 tries.
  for (int i = 0; i < 30000 && (succeeded < 20 || refused < 20); ++i) {
    // Works in rounds of three: 0 writes "d/new0", 1 moves the victim onto itself, 2 deletes
    // "d/new0". A delete whose write was refused fails with ENOENT and counts as neither outcome.
    Result<json::Value> r = i % 3 == 0   ? Write("d/new" + std::to_string(i), "x")
                            : i % 3 == 1 ? Move("d/victim", "d/victim")
                                         : Delete("d/new" + std::to_string(i - 2));
    if (r) ++succeeded;
    else if (r.error().isErrno(ELOOP)) ++refused;
  }
  stop = true;
  swapper.join();
  ExpectOutsideUntouched();
  // TempFile unlinks through the directory descriptor, so cleanup reaches the real directory even
  // while "d" names the link.
  ExpectNoTemporaryFiles();
  // Both outcomes happened, so the race was real.
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(MutateTest, ConcurrentReaderNeverSeesAPartialFile) {
  const size_t size = 1 << 20;
  const std::string a(size, 'a'), b(size, 'b');
  ASSERT_TRUE(Write("f", a));
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop) {
      std::string got = ReadFile(In("f"));
      // An empty or short read counts as torn too, so the name must lead to a complete file
      // throughout.
      if (got != a && got != b) ++torn;
    }
  });
  // Starts with b because the file already holds a; each write then changes the content.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Write("f", i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  ExpectNoTemporaryFiles();
}

TEST_F(MutateTest, ConcurrentWritersEachUseTheirOwnTemporaryFile) {
  std::vector<std::thread> writers;
  std::atomic<int> failed = 0;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each call draws its own random temporary name and creates it exclusively, so writers
        // share nothing but the final rename.
        if (!Write("shared", std::string(4096, static_cast<char>('a' + t)))) ++failed;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failed, 0);
  const std::string got = ReadFile(In("shared"));
  // Must hold before got[0] is read below.
  ASSERT_EQ(got.size(), 4096u);
  // Whichever writer renamed last wins, so the letter is open, but a mix of letters would mean two
  // writers shared a file.
  EXPECT_EQ(got, std::string(4096, got[0]));
  ExpectNoTemporaryFiles();
}

}  // namespace
}  // namespace vizidu::host
