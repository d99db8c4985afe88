#include "stream/failure.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace vizidu::stream {
namespace {

TEST(Failure, ErrnoNamesLookThroughCauses) {
  struct Case {
    Error error;
    std::string_view name;
  } cases[] = {
      {Error::path("open", "/x", ENOENT), kENOENT},
      {Error::path("read", "/x", Error::fromErrno(EPERM)), kEACCES},
      {Error::wrap("outer", Error::path("lstat", "/x", ELOOP)), kELOOP},
      {Error::path("open", "/x", ENXIO), kEIO},
      {Error::plain("text only"), kEIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(ClassifyErrno(c.error), c.name);
  }
}

// A named failure keeps its own name and message; a kind that is no errno
// name of the protocol falls back to the errno mapping.
TEST(Failure, NamedFailuresKeepTheirNames) {
  EXPECT_EQ(ClassifyErrno(UnknownHandle()), kESTALE);
  EXPECT_EQ(ClassifyErrno(IsADirectory()), kEISDIR);
  EXPECT_EQ(ClassifyErrno(NotARegularFile()), kEACCES);
  EXPECT_EQ(ClassifyErrno(Error::valueError("ENOENT")), kEIO);
  EXPECT_EQ(ClassifyErrno(Error::kinded("EFAULT", "x")), kEIO);
  EXPECT_EQ(ReadLengthOutOfRange().text(), "read length must be an integer between 1 and 16777216");
}

}  // namespace
}  // namespace vizidu::stream
