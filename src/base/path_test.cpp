/*
 * Checks the path functions against literal results, chiefly at the edges: empty input, the root,
 * and ".." that climbs past the start.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vizidu::path {
namespace {

TEST(Path, Clean) {
  std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b", "a/b"},    {"/a/../..", "/"},
      {"a/../..", ".."}, {"../../x", "../../x"}, {"./", "."},      {"/a/b/../c", "/a/c"}, {"a/..", "."},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Path, JoinAndDir) {
  EXPECT_EQ(Join({"", "x"}), "x");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/data/", "vizidu"}), "/data/vizidu");
  EXPECT_EQ(Dir("/s.sock"), "/");
  EXPECT_EQ(Dir("s.sock"), ".");
  EXPECT_EQ(Dir("/a/b/s.sock"), "/a/b");
}

TEST(Path, ExpandUser) {
  // HOME belongs to the whole process, and this test leaves it unset when it ends.
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ExpandUser("~"), "/home/u");
  EXPECT_EQ(ExpandUser("~/agent"), "/home/u/agent");
  // Only a bare "~" or a leading "~/" expands; another user's home is not looked up.
  EXPECT_EQ(ExpandUser("~user/s"), "~user/s");
  EXPECT_EQ(ExpandUser("a/~"), "a/~");
  unsetenv("HOME");
  // With no home, Join skips the empty element, so the result is relative.
  EXPECT_EQ(ExpandUser("~/x"), "x");
  EXPECT_EQ(ExpandUser("~"), "");
}

}  // namespace
}  // namespace vizidu::path
