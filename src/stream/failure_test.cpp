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
    Failure f = FailureOf(c.error);
    EXPECT_EQ(f.errnoName, c.name);
    EXPECT_EQ(f.message, c.error.text());
  }
}

TEST(Failure, ReadLengthMessageNamesTheLimit) {
  EXPECT_EQ(ReadLengthOutOfRange().message, "read length must be an integer between 1 and 16777216");
}

}  // namespace
}  // namespace vizidu::stream
