#include "rpc/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fd.h"
#include "base/testing.h"
#include "dispatch/dispatcher.h"
#include "rpc/response.h"

namespace vizidu::rpc {
namespace {

TEST(ConnectionClosed, FollowsThePeer) {
  struct Case {
    const char* name;
    void (*peer)(int);
    bool closed;
  } cases[] = {
      {"waiting", [](int) {}, false},
      {"sent more", [](int fd) { (void)!write(fd, "x", 1); }, false},
      {"shut down sending", [](int fd) { shutdown(fd, SHUT_WR); }, true},
      {"closed", [](int fd) { close(fd); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    c.peer(fds[1]);
    EXPECT_EQ(connectionClosed(fds[0]), c.closed);
    EXPECT_EQ(connectionClosed(fds[0]), c.closed);  // peeking consumes nothing
    close(fds[0]);
    if (c.peer != cases[3].peer) close(fds[1]);
  }
  EXPECT_FALSE(connectionClosed(-1));
}

// The whole answer to one request line, served on a real socket pair.
std::string Serve(dispatch::RpcDispatcher& dispatcher, const std::string& line) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd server(fds[0]), client(fds[1]);
  std::thread serving([&] {
    ServeConnection(dispatcher, server.get());
    server.reset();
  });
  EXPECT_TRUE(WriteAll(client.get(), line).has_value());
  std::string answer;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ReadSome(client.get(), buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  serving.join();
  return answer;
}

// host.read is answered piece by piece; the line must be the very one the
// dispatcher's value encodes to, for every size around the piece boundaries,
// any id, reads past the end and files that end mid-range.
TEST(HostReadAnswer, MatchesTheEncodedValue) {
  vizidu::testing::TempDir tmp;
  const std::string& dir = tmp.path();
  Result<inventory::Inventory> inv = inventory::New(dir + "/data");
  ASSERT_TRUE(inv.has_value());
  dispatch::RpcDispatcher dispatcher(std::move(*inv));
  const std::string file = dir + "/f";
  constexpr int64_t kPiece = 3 << 18;
  std::string content(static_cast<size_t>(3 * kPiece + 5), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 997);
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(WriteAll(fd.get(), content).has_value());
  }
  const int64_t size = static_cast<int64_t>(content.size());
  struct Case {
    std::string id;
    int64_t offset, length;
  } cases[] = {
      {"1", 0, 1},
      {"\"x\"", 0, 2},
      {"null", 5, 3},
      {"{\"b\":[1,2],\"a\":\"<&>\"}", 0, kPiece - 1},
      {"7", 0, kPiece},
      {"7", 1, kPiece + 1},
      {"7", 0, 3 * kPiece},
      {"7", 0, 16777216},              // past the end: a short read
      {"7", kPiece, 2 * kPiece + 4},   // ends one byte before the end
      {"7", size - 1, 10},
      {"7", size, 10},                 // nothing left: the ordinary error
      {"7", 0, 0},                     // invalid length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
    const std::string params = R"({"path":")" + file + R"(","offset":)" + std::to_string(c.offset) +
                               R"(,"length":)" + std::to_string(c.length) + "}";
    json::Value response = json::Value::object();
    response["id"] = *json::Parse(c.id);
    Result<json::Value> result = dispatcher.HostRead(*json::Parse(params), [] { return false; });
    if (result) {
      response["result"] = std::move(*result);
    } else {
      response["error"] = ErrorPayload(result.error());
    }
    Result<std::string> want = EncodeJSONResponse(response, kResponseLimit);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(Serve(dispatcher, R"({"id":)" + c.id + R"(,"method":"host.read","params":)" + params + "}\n"), *want);
  }
}

}  // namespace
}  // namespace vizidu::rpc
