/*
 * Checks how each kind of error renders as text and how queries search the cause chain. The
 * expected strings depend on the C library's English messages.
 */
#include "base/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace vizidu {
namespace {

TEST(Error, Texts) {
  EXPECT_EQ(Error::fromErrno(ENOENT).text(), "no such file or directory");
  EXPECT_EQ(Error::fromErrno(EROFS).text(), "read-only file system");
  EXPECT_EQ(Error::path("open", "/x", ENOENT).text(), "open /x: no such file or directory");
  // The network prefix is followed by the text of the syscall wrapper, whose own errno cause is
  // not printed a second time.
  EXPECT_EQ(Error::network("dial", "unix", "/run/z.sock", Error::syscall("connect", ECONNREFUSED)).text(),
            "dial unix /run/z.sock: connect: connection refused");
  EXPECT_EQ(Error::link("rename", "/a", "/b", EXDEV).text(), "rename /a /b: invalid cross-device link");
  EXPECT_EQ(Error::wrap("setup failed: boom", Error::plain("boom")).text(), "setup failed: boom");
  EXPECT_EQ(Error::valueError("bad").text(), "bad");
  EXPECT_EQ(Error::valueError("bad").kind(), "ValueError");
}

TEST(Error, ChainQueries) {
  // The chain is wrap, path, errno, so ENOENT sits two causes down.
  Error e = Error::wrap("outer", Error::path("stat", "/x", ENOENT));
  EXPECT_TRUE(e.hasErrno(ENOENT));
  EXPECT_FALSE(e.hasErrno(EACCES));
  ASSERT_NE(e.findClass(Error::Class::kPath), nullptr);
  EXPECT_EQ(e.findClass(Error::Class::kPath)->pathName(), "/x");
}

}  // namespace
}  // namespace vizidu
