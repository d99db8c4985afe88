#include "rpc/response.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace vizidu::rpc {
namespace {

TEST(ErrorPayload, MappingTable) {
  struct Case {
    Error error;
    std::string type;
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
    EXPECT_EQ(*json::Encode(ErrorPayload(c.error)), c.line);
  }
}

TEST(BoundedUTF8, CutsByBytes) {
  EXPECT_EQ(BoundedUTF8(json::Value("héllo"), 2), "h\xc3");
  EXPECT_EQ(BoundedUTF8(json::Value(), 10), "");
  EXPECT_EQ(BoundedUTF8(json::Value({1, 2}), 10), "[1,2]");
}

TEST(EncodeJSONResponse, LimitIncludesLineFeed) {
  json::Value v = std::string(8, 'a');  // encodes to 10 bytes plus the line feed
  EXPECT_EQ(*EncodeJSONResponse(v, 11), "\"aaaaaaaa\"\n");
  Result<std::string> over = EncodeJSONResponse(v, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "response too large");
}

std::string Written(const json::Value& response) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  Writer w(fds[1]);
  EXPECT_TRUE(WriteResponse(w, response));
  EXPECT_TRUE(w.Flush());
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return out;
}

TEST(WriteResponse, BoundsMessageAndFallsBack) {
  json::Value err = {{"id", 7}, {"error", {{"type", "Error"}, {"message", std::string(2 * kMessageLimit, 'm')}}}};
  std::string line = Written(err);
  EXPECT_EQ(line.size(), kMessageLimit + std::string(R"({"error":{"message":"","type":"Error"},"id":7})").size() + 1);

  json::Value big = {{"id", "x"}, {"result", std::string(kResponseLimit, 'r')}};
  EXPECT_EQ(Written(big),
            "{\"error\":{\"message\":\"RPC response exceeded the configured byte limit\",\"type\":\"ResponseTooLarge\"},"
            "\"id\":\"x\"}\n");
}

}  // namespace
}  // namespace vizidu::rpc
