#include "rpc/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/fd.h"
#include "base/testing.h"
#include "base/unix_socket.h"
#include "dispatch/dispatcher.h"
#include "dispatch/version.h"
#include "rpcwire/wire.h"
#include "rpc/response.h"

// While set, allocations through the nothrow operator new fail: the accept
// loop makes its one allocation per connection that way, and nothing else
// these tests run does.
std::atomic<bool> failNothrowNew{false};

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (failNothrowNew.load()) return nullptr;
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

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

// One connection served by ServeConnection on a thread of its own, over a
// real socket pair; the test is the client.
class Served {
 public:
  explicit Served(dispatch::RpcDispatcher& dispatcher) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_.reset(fds[0]);
    client_.reset(fds[1]);
    // A server that never answers fails the test instead of hanging it.
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    EXPECT_EQ(setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    serving_ = std::thread([this, &dispatcher] {
      ServeConnection(dispatcher, server_.get(), PeerCredentials{});
      server_.reset();
    });
  }
  ~Served() {
    client_.reset();
    serving_.join();
  }

  void Send(std::string_view data) { EXPECT_TRUE(WriteAll(client_.get(), data).has_value()); }
  void ShutWrite() { EXPECT_EQ(shutdown(client_.get(), SHUT_WR), 0); }

  // The next line the server writes, its line feed included; what is left
  // when the server closes without one.
  std::string Line() {
    size_t lf;
    while ((lf = read_.find('\n')) == std::string::npos && Fill()) {
    }
    std::string line = read_.substr(0, lf == std::string::npos ? read_.size() : lf + 1);
    read_.erase(0, line.size());
    return line;
  }

  // Everything the server writes until it closes the connection.
  std::string Rest() {
    while (Fill()) {
    }
    return std::exchange(read_, {});
  }

 private:
  bool Fill() {
    char buf[1 << 16];
    ssize_t n = ReadSome(client_.get(), buf, sizeof buf);
    if (n > 0) read_.append(buf, static_cast<size_t>(n));
    return n > 0;
  }

  UniqueFd server_, client_;
  std::string read_;
  std::thread serving_;
};

// The whole answer to one request line.
std::string Serve(dispatch::RpcDispatcher& dispatcher, const std::string& line) {
  Served connection(dispatcher);
  connection.Send(line);
  return connection.Rest();
}

// The host.read answer a client should get: the line the result's value
// encodes to, or the response-too-large error with the same id.
std::string ExpectedRead(const std::string& id, const std::string& file, const std::string& content, int64_t offset,
                         int64_t length) {
  json::Value response = json::Value::object();
  response["id"] = *json::Parse(id);
  const int64_t size = static_cast<int64_t>(content.size());
  if (length < 1) {
    response["error"] = rpcwire::ErrorPayload(Error::plain("host read length must be between 1 and 16777216"));
  } else if (offset >= size) {
    response["error"] = rpcwire::ErrorPayload(Error::plain("EOF"));
  } else {
    const std::string bytes = content.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    response["result"] = json::Value{{"path", file},
                                     {"offset", offset},
                                     {"length", static_cast<int64_t>(bytes.size())},
                                     {"eof", offset + static_cast<int64_t>(bytes.size()) >= size},
                                     {"content_base64", base64::Encode(bytes)}};
  }
  if (Result<std::string> line = rpcwire::EncodeJSONResponse(response, rpcwire::kResponseLimit)) return *line;
  json::Value fallback = {{"id", response["id"]}, {"error", rpcwire::ErrorPayload(rpcwire::ResponseTooLarge())}};
  return json::Encode(fallback).value() + "\n";
}

// host.read is answered piece by piece; the line must be the very one the
// result's value encodes to, for every size around the piece boundaries, any
// id, reads past the end, files that end mid-range and answers near the
// response limit.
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
  // An id that leaves room for a short answer only: the answer is held whole.
  const std::string bigId = "\"" + std::string(31000000, 'i') + "\"";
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
      {bigId, size - 10, 16777216},    // could pass the limit, but does not
      {bigId, 0, 16777216},            // passes the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 32) + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
    const std::string params = R"({"path":")" + file + R"(","offset":)" + std::to_string(c.offset) +
                               R"(,"length":)" + std::to_string(c.length) + "}";
    const std::string want = ExpectedRead(c.id, file, content, c.offset, c.length);
    const std::string got = Serve(dispatcher, R"({"id":)" + c.id + R"(,"method":"host.read","params":)" + params + "}\n");
    EXPECT_TRUE(got == want) << got.substr(0, 200) << " ... != " << want.substr(0, 200);
  }
}

// ServeConnection with a real dispatcher over a fresh data directory.
class ServeConnectionTest : public ::testing::Test {
 protected:
  ServeConnectionTest() : inventory_(inventory::New(tmp_.file("data")).value()), dispatcher_(inventory_) {}

  // The line answering a request that failed with e.
  static std::string FailureLine(const json::Value& id, const Error& e) {
    json::Value response = {{"id", id}, {"error", rpcwire::ErrorPayload(e)}};
    return rpcwire::EncodeJSONResponse(response, rpcwire::kResponseLimit).value();
  }

  vizidu::testing::TempDir tmp_;
  const inventory::Inventory inventory_;
  dispatch::RpcDispatcher dispatcher_;
};

// One request line, one answer line, its id echoed; no line, no answer.
TEST_F(ServeConnectionTest, AnswersEachLineOnce) {
  const std::string ping = R"({"id":{"k":["abc"]},"result":{"node_id":")" + inventory_.NodeID +
                           R"(","ok":true,"version":")" + std::string(dispatch::kDaemonVersion) + "\"}}\n";
  const json::Value noId;
  struct Case {
    std::string name, request, answer;
  } cases[] = {
      {"ping", R"({"id":{"k":["abc"]},"method":"ping","params":{}})" "\n" R"({"id":2})" "\n", ping},
      {"unparsable", "not json\n", FailureLine(noId, json::ParseObject("not json\n").error())},
      {"empty line", "\n", FailureLine(noId, json::ParseObject("\n").error())},
      {"no method", R"({"id":5,"params":{}})" "\n", FailureLine(5, rpcwire::MissingMethod())},
      {"unknown method", R"({"id":6,"method":"pong"})" "\n", FailureLine(6, Error::plain("unknown RPC method: pong"))},
      {"no line feed", R"({"id":7,"method":"ping"})", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served connection(dispatcher_);
    connection.Send(c.request);
    connection.ShutWrite();
    EXPECT_EQ(connection.Rest(), c.answer);
  }
}

// A line that reaches the limit without ending is refused once the limit
// is read, before any id is known.
TEST_F(ServeConnectionTest, RefusesARequestOverTheLimit) {
  Served connection(dispatcher_);
  connection.Send(std::string(rpcwire::kRequestLimit, ' '));
  EXPECT_EQ(connection.Rest(), FailureLine(nullptr, rpcwire::RequestTooLarge()));
}

// exec.stream: each chunk is on the wire as an event before the child
// writes the next (the child waits for the test to have read it), every line
// carries the id and the next seq, and the result comes last, without output.
TEST_F(ServeConnectionTest, ExecStreamEventsInOrder) {
  const std::string go = tmp_.file("go");
  json::Value request = {{"id", "s"},
                         {"method", "exec.stream"},
                         {"params", {{"command", {"sh", "-c", "printf one; until [ -e " + go +
                                                                   " ]; do sleep 0.01; done; printf two >&2; exit 4"}},
                                     {"timeout_seconds", 60}}}};
  Served connection(dispatcher_);
  connection.Send(request.dump() + "\n");
  EXPECT_EQ(connection.Line(), R"({"data_base64":"b25l","event":"stdout","id":"s","seq":1})" "\n");
  std::ofstream(go).flush();
  EXPECT_EQ(connection.Line(), R"({"data_base64":"dHdv","event":"stderr","id":"s","seq":2})" "\n");
  json::Value last = json::Parse(connection.Line()).value();
  EXPECT_EQ(last["event"], "result");
  EXPECT_EQ(last["id"], "s");
  EXPECT_EQ(last["seq"], 3);
  EXPECT_EQ(last["result"]["returncode"], 4);
  EXPECT_FALSE(last["result"].contains("stdout"));
  EXPECT_EQ(connection.Rest(), "");
}

// A request that cannot run is one error event; a client that has shut its
// sending side when the command starts gets it killed, and still the result.
TEST_F(ServeConnectionTest, ExecStreamErrorAndGoneClient) {
  {
    Served connection(dispatcher_);
    connection.Send(R"({"id":1,"method":"exec.stream","params":{"command":[]}})" "\n");
    json::Value want = {{"error", rpcwire::ErrorPayload(Error::plain("exec command must be a non-empty string array"))},
                        {"event", "error"},
                        {"id", 1},
                        {"seq", 1}};
    EXPECT_EQ(connection.Rest(), rpcwire::EncodeJSONResponse(want, rpcwire::kResponseLimit).value());
  }
  Served connection(dispatcher_);
  connection.Send(R"({"id":2,"method":"exec.stream","params":{"command":["sleep","30"]}})" "\n");
  connection.ShutWrite();
  json::Value last = json::Parse(connection.Rest()).value();
  EXPECT_EQ(last["result"]["returncode"], 130);
  EXPECT_EQ(last["result"]["cancelled"], true);
}

// The accept loop on a socket of its own, stopped by shutting the listening
// socket down, which makes accept fail.
class Listening {
 public:
  explicit Listening(const std::string& path, std::shared_ptr<dispatch::RpcDispatcher> dispatcher) : path_(path) {
    UniqueFd listener = ListenUnixSocket(path).value();
    shut_.reset(::dup(listener.get()));
    server_ = std::make_unique<Server>(path, std::move(dispatcher), std::move(listener));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Listening() {
    (void)::shutdown(shut_.get(), SHUT_RDWR);
    serving_.join();
  }

  // The first line answering request on a new connection.
  std::string Ask(const std::string& request) {
    UniqueFd conn = DialUnix(path_).value();
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    EXPECT_EQ(setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    EXPECT_TRUE(WriteAll(conn.get(), request).has_value());
    char buf[4096];
    std::string line;
    for (ssize_t n; line.find('\n') == std::string::npos && (n = ReadSome(conn.get(), buf, sizeof buf)) > 0;) {
      line.append(buf, static_cast<size_t>(n));
    }
    return line;
  }

 private:
  std::string path_;
  UniqueFd shut_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// A connection whose record cannot be allocated is still told why it is
// refused, and the loop goes on.
TEST_F(ServeConnectionTest, RefusalWhenAConnectionCannotBeAllocated) {
  auto dispatcher = std::make_shared<dispatch::RpcDispatcher>(inventory_);
  Listening server(tmp_.file("s.sock"), dispatcher);
  failNothrowNew = true;
  const std::string refused = server.Ask(R"({"id":1,"method":"ping"})" "\n");
  failNothrowNew = false;
  EXPECT_EQ(refused,
            R"({"error":{"message":"daemon could not take the request: cannot start a thread: cannot allocate memory",)"
            R"("type":"RuntimeError"},"id":null})" "\n");
  EXPECT_EQ(json::Parse(server.Ask(R"({"id":2,"method":"ping"})" "\n")).value()["result"]["ok"], true);
}

}  // namespace
}  // namespace vizidu::rpc
