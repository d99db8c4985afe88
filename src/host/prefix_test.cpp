/*
 * Runs the two text checks through tables of accepted and refused inputs, then claims real
 * directories through ClaimedPrefix and inspects what it leaves on disk. The text checks touch no
 * file system. The claim tests share a fixture whose root is a temporary directory, and the steps
 * inside one test build on the state left by the steps before, so their order matters. A refusal
 * is expected to be EROFS whatever its cause.
 */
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

// As a client spells it. The "/tmp/" is only text to be checked here: the directory claimed for it
// lies under the test root, at Dir().
const std::string kPrefix = "/tmp/zelvo-vfs-write-poc-t";

bool IsReadOnly(const Error& e) { return e.isErrno(EROFS); }

// The name after the fixed text is one alphanumeric character and up to 63 more, so 1 + 63 = 64
// passes and 1 + 64 = 65 does not.
TEST(CheckWritePrefix, Pattern) {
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
    Result<void> got = CheckWritePrefix(c.prefix);
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      // A fatal assertion returns from the test body, so error() is read only from a failed
      // result.
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsReadOnly(got.error())) << got.error().text();
    }
  }
}

// The marker's name is reserved only directly below the prefix, so it passes under sub. Likewise
// "..x" passes, because ".." is refused only as a whole component.
TEST(RelativeTarget, Components) {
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
    Result<Target> got = RelativeTarget(kPrefix, c.path);
    // An accepted target has at least one component, which leaves the empty list free to mean
    // refusal.
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->path, c.path);
      EXPECT_EQ(got->parts, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsReadOnly(got.error())) << got.error().text();
    }
  }
}

// The digest is written out because the claim tests compare the marker with markerDigest itself
// and would not notice a change of hash, letter case or line ending.
TEST(MarkerDigest, HexAndLineFeed) {
  EXPECT_EQ(markerDigest("x"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n");
}

// GoogleTest builds a new fixture for each test, so root_ starts without a claimed directory.
class ClaimTest : public ::testing::Test {
 protected:
  // Claims kPrefix under the test root with capability.
  Result<ClaimedDir> Claim(const std::string& capability) { return ClaimedPrefix(root_.path(), kPrefix, capability); }
  std::string Dir() const { return root_.file("zelvo-vfs-write-poc-t"); }
  std::string Marker() const { return Dir() + "/.zelvo-vfs-capability"; }
  // Uses lstat, so a marker that is a link counts as present even when its target is missing.
  bool MarkerExists() const {
    struct stat st;
    return ::lstat(Marker().c_str(), &st) == 0;
  }
  // The fatal assertion leaves only this helper; the calling test goes on with its next step.
  void ExpectReadOnly(const std::string& capability) {
    Result<ClaimedDir> r = Claim(capability);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsReadOnly(r.error())) << r.error().text();
  }

  TempDir root_;
};

TEST_F(ClaimTest, FirstClaimBindsTheCapability) {
  Result<ClaimedDir> r = Claim("X");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, Dir());
  struct stat st;
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700
  // with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(Marker().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(Marker()), markerDigest("X"));

  // A refused claim must leave the marker alone: X still passes afterwards and the content is
  // unchanged.
  ExpectReadOnly("Y");
  EXPECT_TRUE(Claim("X"));
  EXPECT_EQ(ReadFile(Marker()), markerDigest("X"));
}

// Each change is undone before the next is made, so every refusal has a single cause, and the last
// claim shows that restoring the state is enough.
TEST_F(ClaimTest, RefusesWhatItCannotTrust) {
  ASSERT_TRUE(Claim("X"));
  ASSERT_EQ(::chmod(Marker().c_str(), 0644), 0);
  ExpectReadOnly("X");
  ASSERT_EQ(::chmod(Marker().c_str(), 0600), 0);
  // The right 65 bytes followed by one more: comparing only the expected length would accept this.
  // Rewriting an existing file keeps its mode at 0600.
  WriteFile(Marker(), markerDigest("X") + "\n");  // one byte longer
  ExpectReadOnly("X");
  WriteFile(Marker(), markerDigest("X"));
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  ExpectReadOnly("X");
  ASSERT_EQ(::chmod(Dir().c_str(), 0700), 0);
  EXPECT_TRUE(Claim("X"));
}

TEST_F(ClaimTest, NeverClaimsAStrangersDirectory) {
  // Owner and mode are already right, so only the stray file can cause the refusal.
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  WriteFile(Dir() + "/stray", "x");
  ExpectReadOnly("X");
  EXPECT_FALSE(MarkerExists());

  // Empty, but owned by another user: it sits in a world-writable directory.
  ASSERT_EQ(::unlink((Dir() + "/stray").c_str()), 0);
  // Changing the owner needs root, so the test does too. Root can still enter the directory, so
  // the refusal has to come from the ownership check.
  ASSERT_EQ(::chown(Dir().c_str(), 12345, 12345), 0);
  ExpectReadOnly("X");
  EXPECT_FALSE(MarkerExists());
}

TEST_F(ClaimTest, NeverFollowsALinkedPrefixOrMarker) {
  TempDir elsewhere;
  // The link's target has the mode a claim requires, which leaves the link itself as the reason to
  // refuse.
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), Dir().c_str()), 0);
  ExpectReadOnly("X");
  // ReadFile gives "" for a file that does not exist, so this expects that no marker was written
  // through the link.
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
  // Neither "not" nor "yet" exists, so the parent has to be created as well.
  const std::string root = root_.file("not/yet");
  Result<ClaimedDir> r = ClaimedPrefix(root, kPrefix, "X");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->path, root + "/zelvo-vfs-write-poc-t");
  EXPECT_EQ(ReadFile(root + "/zelvo-vfs-write-poc-t/.zelvo-vfs-capability"), markerDigest("X"));
}

// A blocking open of a pipe for reading waits for a writer, and none ever comes here.
TEST_F(ClaimTest, MarkerThatIsAPipeDoesNotHang) {
  ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(Marker().c_str(), 0600), 0);
  ExpectReadOnly("X");
}

// Four threads claim with each capability, so the counts must end as 4 and 0 or 0 and 4. A count
// of 3 would mean that a claimant was refused although it held the winning capability, for example
// after seeing a half-written marker.
TEST_F(ClaimTest, ConcurrentFirstClaimsAgreeOnOneCapability) {
  constexpr int kThreads = 8;
  std::atomic<int> won[2] = {0, 0};
  std::atomic<int> failedOtherwise = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<ClaimedDir> r = Claim(i % 2 ? "odd" : "even");
      if (r) ++won[i % 2];
      else if (!IsReadOnly(r.error())) ++failedOtherwise;
    });
  }
  // The threads use the counters by reference, so they are joined before the totals are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failedOtherwise, 0);
  // Every claimant with the winning capability succeeds, every other fails.
  EXPECT_TRUE((won[0] == kThreads / 2 && won[1] == 0) || (won[1] == kThreads / 2 && won[0] == 0))
      << won[0] << " " << won[1];
}

}  // namespace
}  // namespace vizidu::host
