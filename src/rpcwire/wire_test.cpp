/*
 * Pins the error objects, the byte cuts and the line limit to exact values. The two ErrorPayload
 * tests loop over tables, and a trace shows which row failed.
 */
#include "rpcwire/wire.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <optional>

namespace vizidu::rpcwire {
namespace {

// The rows separate type from errno. EPERM gives EIO as the cause of a path error but EACCES under
// a plain wrapper, and a link error is not a path error, so its EXDEV goes unnamed while its
// ENOENT is found.
TEST(ErrorPayload, MappingTable) {
  struct Case {
    Error error;
    std::string type;
    // Empty means the payload must have no errno key at all, not a null one.
    std::optional<std::string> errnoName;
  } cases[] = {
      {Error::path("open", "/x", ENOENT), "OSError", "ENOENT"},
      {Error::path("read", "/x", EIO), "OSError", "EIO"},
      {Error::path("open", "/x", EPERM), "OSError", "EIO"},  // not in the names table
      {Error::wrap("outer", Error::path("open", "/x", ENOENT)), "Error", "ENOENT"},
      {Error::wrap("outer", Error::fromErrno(EPERM)), "Error", "EACCES"},
      {Error::fromErrno(EROFS), "OSError", std::nullopt},
      {Error::fromErrno(ENOENT), "OSError", "ENOENT"},
      {Error::link("rename", "/a", "/b", EXDEV), "Error", std::nullopt},
      {Error::link("rename", "/a", "/b", ENOENT), "Error", "ENOENT"},
      {Error::plain("boom"), "Error", std::nullopt},
      {Error::kinded("IsADirectoryError", "path is a directory"), "IsADirectoryError", std::nullopt},
      {Error::jsonType("t"), "UnmarshalTypeError", std::nullopt},
      {Error::network("dial", "unix", "/s", Error::syscall("connect", ECONNREFUSED)), "OSError", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text());
    json::Value p = ErrorPayload(c.error);
    EXPECT_EQ(p["type"], c.type);
    EXPECT_EQ(p["message"], c.error.text());
    if (c.errnoName) {
      EXPECT_EQ(p["errno"], *c.errnoName);
    } else {
      EXPECT_FALSE(p.contains("errno"));
    }
  }
}

TEST(ErrorPayload, ProtocolErrorsKeepTheirBytes) {
  struct Case {
    Error error;
    std::string line;
  } cases[] = {
      {RequestTooLarge(), R"({"message":"request too large","type":"RequestTooLarge"})"},
      {ResponseTooLarge(), R"({"message":"RPC response exceeded the configured byte limit","type":"ResponseTooLarge"})"},
      {EmptyRequest(), R"({"message":"empty request","type":"EmptyRequest"})"},
      {MissingMethod(), R"({"message":"request requires string method and object params","type":"ValueError"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Comparing the encoded text also fixes the key order and shows that no errno is added.
    EXPECT_EQ(*json::Encode(ErrorPayload(c.error)), c.line);
  }
}

TEST(BoundedUTF8, CutsByBytes) {
  // The é takes two bytes, c3 a9, so a limit of 2 keeps the h and half of it.
  EXPECT_EQ(BoundedUTF8(json::Value("héllo"), 2), "h\xc3");
  EXPECT_EQ(BoundedUTF8(json::Value(), 10), "");
  // Anything but a string or null is encoded first, and the limit applies to that text.
  EXPECT_EQ(BoundedUTF8(json::Value({1, 2}), 10), "[1,2]");
}

TEST(EncodeJSONResponse, LimitIncludesLineFeed) {
  json::Value v = std::string(8, 'a');  // encodes to 10 bytes plus the line feed
  EXPECT_EQ(*EncodeJSONResponse(v, 11), "\"aaaaaaaa\"\n");
  // The quoted text alone would fit in 10 bytes; the line feed makes it 11.
  Result<std::string> over = EncodeJSONResponse(v, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "response too large");
}

}  // namespace
}  // namespace vizidu::rpcwire
