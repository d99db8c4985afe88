#include "host/prefix.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/testing.h"

namespace vizidu::host {
namespace {

const std::string kPrefix = "/tmp/zelvo-vfs-write-poc-t";

bool IsReadOnly(const Error& e) { return e.isErrno(EROFS); }

TEST(PrefixPath, Pattern) {
  const std::string fixed = "/tmp/zelvo-vfs-write-poc-";
  struct Case {
    std::string prefix;
    bool ok;
  } cases[] = {
      {fixed + "a", true},
      {fixed + "7", true},
      {fixed + "a" + std::string(63, 'b'), true},  // 64 characters after the fixed text
      {fixed + "a" + std::string(64, 'b'), false},
      {fixed + "A.b-C.9", true},
      {fixed, false},
      {fixed + ".a", false},
      {fixed + "-a", false},
      {fixed + "a_b", false},
      {fixed + "a/", false},
      {fixed + "a/b", false},
      {"/var/tmp/zelvo-vfs-write-poc-a", false},
      {"/tmp//zelvo-vfs-write-poc-a", false},
      {"tmp/zelvo-vfs-write-poc-a", false},
      {"/tmp/zelvo-vfs-write-poc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    json::Value v = c.prefix;
    Result<std::string> got = prefixPath(&v);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.prefix);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsReadOnly(got.error())) << got.error().text();
    }
  }
}

TEST(ReadString, RefusesWrongShapes) {
  for (const json::Value& v : {json::Value(""), json::Value(std::string("a\0b", 3)), json::Value(3), json::Value()}) {
    EXPECT_EQ(prefixPath(&v).error().text(), "write prefix is not a non-empty NUL-free string");
  }
  EXPECT_EQ(prefixPath(nullptr).error().text(), "write prefix is not a non-empty NUL-free string");
  EXPECT_EQ(readString(nullptr, "write capability").error().cls(), Error::Class::kPlain);
}

TEST(RelativeTarget, Components) {
  const json::Value prefix = kPrefix;
  struct Case {
    std::string path;
    std::vector<std::string> want;  // empty: EROFS
  } cases[] = {
      {kPrefix + "/a", {"a"}},
      {kPrefix + "/a/b/c.txt", {"a", "b", "c.txt"}},
      {kPrefix + "/sub/.zelvo-vfs-capability", {"sub", ".zelvo-vfs-capability"}},
      {kPrefix + "/..x", {"..x"}},
      {kPrefix, {}},
      {kPrefix + "/", {}},
      {kPrefix + "/.zelvo-vfs-capability", {}},
      {kPrefix + "//a", {}},
      {kPrefix + "/a//b", {}},
      {kPrefix + "/a/", {}},
      {kPrefix + "/./a", {}},
      {kPrefix + "/a/../b", {}},
      {kPrefix + "/..", {}},
      {kPrefix + "x/a", {}},  // another prefix that merely starts alike
      {"/tmp/other/a", {}},
      {"relative/a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    json::Value v = c.path;
    Result<std::vector<std::string>> got = relativeTarget(&prefix, &v);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsReadOnly(got.error())) << got.error().text();
    }
  }
  const json::Value empty = "";
  EXPECT_EQ(relativeTarget(&prefix, &empty).error().text(), "host mutation path is not a non-empty NUL-free string");
}

TEST(MarkerDigest, HexAndLineFeed) {
  EXPECT_EQ(markerDigest("x"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n");
}

class ClaimTest : public ::testing::Test {
 protected:
  // Claims kPrefix under the test root with capability; the action reports
  // the directory it was given.
  Result<json::Value> Claim(const std::string& capability) {
    const json::Value prefix = kPrefix;
    const json::Value cap = capability;
    auto report = [](const std::string& p, const ClaimedDir& dir) -> Result<json::Value> {
      return json::Value{{"prefix", p}, {"dir", dir.path}};
    };
    return claimedPrefix(root_.path(), &prefix, &cap, report);
  }
  std::string Dir() const { return root_.file("zelvo-vfs-write-poc-t"); }
  std::string Marker() const { return Dir() + "/.zelvo-vfs-capability"; }
  bool MarkerExists() const {
    struct stat st;
    return ::lstat(Marker().c_str(), &st) == 0;
  }
  void ExpectReadOnly(const std::string& capability) {
    Result<json::Value> r = Claim(capability);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsReadOnly(r.error())) << r.error().text();
  }

  TempDir root_;
};

TEST_F(ClaimTest, FirstClaimBindsTheCapability) {
  Result<json::Value> r = Claim("X");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["prefix"], kPrefix);
  EXPECT_EQ((*r)["dir"], Dir());
  struct stat st;
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(Marker().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(Marker()), markerDigest("X"));

  ExpectReadOnly("Y");
  EXPECT_TRUE(Claim("X"));
  EXPECT_EQ(ReadFile(Marker()), markerDigest("X"));
}

TEST_F(ClaimTest, RefusesWhatItCannotTrust) {
  ASSERT_TRUE(Claim("X"));
  ASSERT_EQ(::chmod(Marker().c_str(), 0644), 0);
  ExpectReadOnly("X");
  ASSERT_EQ(::chmod(Marker().c_str(), 0600), 0);
  WriteFile(Marker(), markerDigest("X") + "\n");  // one byte longer
  ExpectReadOnly("X");
  WriteFile(Marker(), markerDigest("X"));
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  ExpectReadOnly("X");
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
  EXPECT_TRUE(Claim("X"));
}

TEST_F(ClaimTest, NeverClaimsAStrangersDirectory) {
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  WriteFile(Dir() + "/stray", "x");
  ExpectReadOnly("X");
  EXPECT_FALSE(MarkerExists());

  // Empty, but owned by another user: it sits in a world-writable directory.
  ASSERT_EQ(::unlink((Dir() + "/stray").c_str()), 0);
  ASSERT_EQ(::chown(Dir().c_str(), 12345, 12345), 0);
  ExpectReadOnly("X");
  EXPECT_FALSE(MarkerExists());
}

TEST_F(ClaimTest, NeverFollowsALinkedPrefixOrMarker) {
  TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), Dir().c_str()), 0);
  ExpectReadOnly("X");
  EXPECT_EQ(ReadFile(elsewhere.file(".zelvo-vfs-capability")), "");
  ASSERT_EQ(::unlink(Dir().c_str()), 0);

  // A marker that links to a file with the right content and mode.
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  WriteFile(elsewhere.file("digest"), markerDigest("X"));
  ASSERT_EQ(::chmod(elsewhere.file("digest").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(elsewhere.file("digest").c_str(), Marker().c_str()), 0);
  ExpectReadOnly("X");
}

TEST_F(ClaimTest, MissingRootIsCreated) {
  const json::Value prefix = kPrefix, cap = "X";
  const std::string root = root_.file("not/yet");
  auto report = [](const std::string&, const ClaimedDir& dir) -> Result<json::Value> { return json::Value(dir.path); };
  Result<json::Value> r = claimedPrefix(root, &prefix, &cap, report);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, root + "/zelvo-vfs-write-poc-t");
  EXPECT_EQ(ReadFile(root + "/zelvo-vfs-write-poc-t/.zelvo-vfs-capability"), markerDigest("X"));
}

TEST_F(ClaimTest, MarkerThatIsAPipeDoesNotHang) {
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(Marker().c_str(), 0600), 0);
  ExpectReadOnly("X");
}

TEST_F(ClaimTest, ConcurrentFirstClaimsAgreeOnOneCapability) {
  constexpr int kThreads = 8;
  std::atomic<int> won[2] = {0, 0};
  std::atomic<int> failedOtherwise = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<json::Value> r = Claim(i % 2 ? "odd" : "even");
      if (r) ++won[i % 2];
      else if (!IsReadOnly(r.error())) ++failedOtherwise;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failedOtherwise, 0);
  // Every claimant with the winning capability succeeds, every other fails.
  EXPECT_TRUE((won[0] == kThreads / 2 && won[1] == 0) || (won[1] == kThreads / 2 && won[0] == 0))
      << won[0] << " " << won[1];
}

}  // namespace
}  // namespace vizidu::host
