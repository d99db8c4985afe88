#include "relay/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/testing.h"
#include "base/unix_socket.h"
#include "rpcwire/wire.h"

namespace vizidu::relay {
namespace {

using rpcwire::kRequestLimit;
using rpcwire::kResponseLimit;

const std::string kEmpty = R"({"error":{"message":"empty request","type":"EmptyRequest"},"id":null})"
                           "\n";

std::string OSErrorLine(const std::string& message) {
  return R"({"error":{"message":")" + message + R"(","type":"OSError"},"id":null})" + "\n";
}

// Everything the peer sends until it closes.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ReadSome(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One connection accepted on a real socket and handled by a scripted daemon.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, std::function<void(FakeDaemon&, int)> behaviour) {
    Result<UniqueFd> listener = ListenUnixSocket(path);
    EXPECT_TRUE(listener.has_value());
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this, behaviour] {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      // A relay that never finishes its request fails the test, not hangs it.
      timeval timeout = {10, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      behaviour(*this, conn.get());
    });
  }
  ~FakeDaemon() { Finish(); }

  // What the daemon read, once it is done.
  const std::string& Finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

  // Reads up to the request's line feed, as the daemon does.
  void ReadLine(int conn) {
    char buf[1 << 16];
    while (received_.empty() || received_.back() != '\n') {
      ssize_t n = ReadSome(conn, buf, sizeof buf);
      if (n <= 0) return;
      received_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string received_;
  UniqueFd listener_;
  std::thread thread_;
};

struct Relayed {
  int code;
  std::string out;
};

// The relay run in this process: its input is fed from a socket pair by a
// thread (the relay may stop reading early), its output gathered from a pipe.
Relayed RunRelay(const std::string& socketPath, const std::string& input) {
  int in[2], out[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  std::thread feeder([&] {
    for (size_t done = 0; done < input.size();) {
      ssize_t n = ::send(inWrite.get(), input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    inWrite.reset();
  });
  std::string written;
  std::thread reader([&] { written = ReadToEnd(outRead.get()); });
  int code = ProxyRPC(socketPath, inRead.get(), outWrite.get());
  outWrite.reset();
  inRead.reset();  // a feeder still sending gets EPIPE now
  feeder.join();
  reader.join();
  return {code, written};
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    socket_ = dir_ + "/s.sock";
    // As in main: a vanished peer must be an error value, not a dead process.
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::signal(SIGPIPE, oldPipe_);
  }

  vizidu::testing::TempDir tmp_;
  std::string dir_, socket_;
  sighandler_t oldPipe_ = SIG_DFL;
};

TEST_F(Relay, SendsTheFirstLineAndCopiesTheAnswerAsItIs) {
  static constexpr char kBinary[] = "{\"id\":1}\0\xff\xfe tail\n";
  const std::string binary(kBinary, sizeof kBinary - 1);
  struct Case {
    const char* name;
    std::string input, sent, answer;
  } cases[] = {
      {"one line", "{\"id\":3,\"method\":\"ping\"}\n", "{\"id\":3,\"method\":\"ping\"}\n", "{\"id\":3}\n"},
      {"no line feed", "{\"method\":\"ping\"}", "{\"method\":\"ping\"}\n", "{}\n"},
      {"two lines", "{\"id\":1}\n{\"id\":2}\n", "{\"id\":1}\n", "{}\n"},
      {"any bytes", "\n", "\n", binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(socket_, [&](FakeDaemon& d, int conn) {
      d.ReadLine(conn);
      ASSERT_TRUE(WriteAll(conn, c.answer).has_value());
    });
    Relayed r = RunRelay(socket_, c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.answer);
    EXPECT_EQ(daemon.Finish(), c.sent);
    ::unlink(socket_.c_str());
  }
}

// An ordinary answer ends at its line feed even when the daemon sends more;
// exec.stream is copied until the daemon closes, each piece as it arrives.
TEST_F(Relay, OrdinaryAnswerEndsAtItsLineFeedEventsRunToTheEnd) {
  std::promise<void> relayDone;
  {
    FakeDaemon daemon(socket_, [&](FakeDaemon& d, int conn) {
      d.ReadLine(conn);
      ASSERT_TRUE(WriteAll(conn, "one\n").has_value());
      relayDone.get_future().wait();
      (void)WriteAll(conn, "two\n");
    });
    Relayed r = RunRelay(socket_, "{\"method\":\"Exec.Stream\"}\n");
    relayDone.set_value();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "one\n");
  }
  ::unlink(socket_.c_str());

  std::promise<void> firstSeen;
  FakeDaemon daemon(socket_, [&](FakeDaemon& d, int conn) {
    d.ReadLine(conn);
    ASSERT_TRUE(WriteAll(conn, "{\"event\":\"stdout\",\"seq\":1}\n").has_value());
    firstSeen.get_future().wait();
    ASSERT_TRUE(WriteAll(conn, "{\"event\":\"result\",\"seq\":2}\n").has_value());
  });
  int in[2], out[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  ASSERT_TRUE(WriteAll(inWrite.get(), "{\"method\":\"exec.stream\",\"params\":{}}\n").has_value());
  inWrite.reset();
  int code = -1;
  std::thread relay([&] {
    code = ProxyRPC(socket_, inRead.get(), outWrite.get());
    outWrite.reset();
  });
  std::string first;
  char c;
  while (first.empty() || first.back() != '\n') {
    ASSERT_EQ(ReadSome(outRead.get(), &c, 1), 1);
    first.push_back(c);
  }
  EXPECT_EQ(first, "{\"event\":\"stdout\",\"seq\":1}\n");  // before the second is sent
  firstSeen.set_value();
  EXPECT_EQ(ReadToEnd(outRead.get()), "{\"event\":\"result\",\"seq\":2}\n");
  relay.join();
  EXPECT_EQ(code, 0);
}

TEST_F(Relay, OwnFailuresAreErrorLines) {
  const std::string stale = dir_ + "/stale.sock";
  (void)ListenUnixSocket(stale);  // closed at once, its file left behind
  const std::string tooLong = dir_ + "/" + std::string(120, 's');
  struct Case {
    const char* name;
    std::string socket, input;
    int code;
    std::string out;
  } cases[] = {
      {"no socket", socket_, "{\"id\":9,\"method\":\"ping\"}\n", 1,
       OSErrorLine("dial unix " + socket_ + ": connect: no such file or directory")},
      {"nobody listening", stale, "{}\n", 1, OSErrorLine("dial unix " + stale + ": connect: connection refused")},
      {"path too long", tooLong, "{}\n", 1, OSErrorLine("dial unix " + tooLong + ": connect: invalid argument")},
      {"empty input", socket_, "", 2, kEmpty},  // read before any connection is tried
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed r = RunRelay(c.socket, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Relay, UnreadableInputIsNoRequest) {
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // read fails: EISDIR
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd outRead(out[0]), outWrite(out[1]);
  EXPECT_EQ(ProxyRPC(socket_, dir.get(), outWrite.get()), 2);
  outWrite.reset();
  EXPECT_EQ(ReadToEnd(outRead.get()), kEmpty);
}

TEST_F(Relay, DaemonGoneBeforeTheRequestIsWritten) {
  // Closed without reading: a request larger than the socket buffers cannot
  // be written.
  FakeDaemon daemon(socket_, [](FakeDaemon&, int) {});
  Relayed r = RunRelay(socket_, std::string(8 << 20, 'x') + "\n");
  EXPECT_EQ(r.code, 1);
  // Which of the two the kernel reports depends on when the close lands.
  const std::string prefix = "write unix " + socket_ + ": write: ";
  EXPECT_TRUE(r.out == OSErrorLine(prefix + "broken pipe") || r.out == OSErrorLine(prefix + "connection reset by peer"))
      << r.out;
}

// Closes the connection with the request unread, once it has arrived,
// after sending first: the relay's next read after that fails with a reset.
void ResetAfter(int conn, const std::string& first) {
  pollfd p = {conn, POLLIN, 0};
  ::poll(&p, 1, 30000);
  (void)WriteAll(conn, first);
}

TEST_F(Relay, BrokenEventStreamExits130) {
  const std::string first = "{\"event\":\"stdout\",\"seq\":1}\n";
  FakeDaemon daemon(socket_, [&](FakeDaemon&, int conn) { ResetAfter(conn, first); });
  Relayed r = RunRelay(socket_, "{\"method\":\"exec.stream\"}\n");
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.out, first);
}

// A daemon that ends the connection before any of its answer (for example
// one killed while it works) is a failure, never an empty success.
TEST_F(Relay, NoAnswerAtAllIsAnErrorLine) {
  const std::string closed = R"({"error":{"message":"daemon closed the connection without an answer")";
  struct Case {
    const char* name;
    std::string input;
    bool reset;
    std::string out;
  } cases[] = {
      {"ordinary, closed", "x\n", false, closed + R"(,"type":"RuntimeError"},"id":null})" + "\n"},
      {"streaming, closed", "{\"method\":\"exec.stream\"}\n", false,
       closed + R"(,"type":"RuntimeError"},"id":null})" + "\n"},
      {"ordinary, reset", "x\n", true,
       closed.substr(0, closed.size() - 1) + R"(: read: connection reset by peer","type":"RuntimeError"},"id":null})" +
           "\n"},
      {"streaming, reset", "{\"method\":\"exec.stream\"}\n", true,
       closed.substr(0, closed.size() - 1) + R"(: read: connection reset by peer","type":"RuntimeError"},"id":null})" +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeDaemon daemon(socket_, [&](FakeDaemon& d, int conn) {
        if (c.reset) {
          ResetAfter(conn, "");
        } else {
          d.ReadLine(conn);
        }
      });
      Relayed r = RunRelay(socket_, c.input);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, c.out);
    }
    ::unlink(socket_.c_str());
  }
}

// An answer the daemon stopped writing part-way (killed, or broken off) is
// never passed on as a success: an ordinary answer must end with its line
// feed, an event stream with its last event, whatever came before.
TEST_F(Relay, CutAnswerIsAFailure) {
  const std::string cut = R"({"error":{"message":"daemon closed the connection before the answer was complete)";
  const std::string stdoutEvent = R"({"data_base64":"b25lCg==","event":"stdout","id":1,"seq":1})" "\n";
  const std::string resultEvent = R"({"event":"result","id":1,"result":{"returncode":0},"seq":2})" "\n";
  const std::string errorEvent = R"({"error":{"message":"m","type":"Error"},"event":"error","id":1,"seq":1})" "\n";
  const std::string refusal = R"({"error":{"message":"no","type":"RuntimeError"},"id":null})" "\n";
  struct Case {
    const char* name;
    bool stream, reset;
    std::string answer;
    int code;
    std::string out;  // empty: the answer, as it came
  } cases[] = {
      {"ordinary, no line feed", false, false, R"({"id":1,"result":{"stdout":"par)", 1,
       cut + R"(","type":"RuntimeError"},"id":null})" "\n"},
      {"ordinary, reset mid-line", false, true, R"({"id":1,"res)", 1,
       cut + R"(: read: connection reset by peer","type":"RuntimeError"},"id":null})" "\n"},
      {"stream, after an output event", true, false, stdoutEvent, 130, ""},
      {"stream, mid-line", true, false, stdoutEvent + R"({"event":"res)", 130, ""},
      {"stream, mid-result", true, false, stdoutEvent + resultEvent.substr(0, resultEvent.size() - 1), 130, ""},
      {"stream, not a line at the end", true, false, stdoutEvent + "x\n", 130, ""},
      {"stream, result", true, false, stdoutEvent + resultEvent, 0, ""},
      {"stream, result in pieces", true, false, stdoutEvent + std::string(70000, ' ') + resultEvent, 0, ""},
      {"stream, error event", true, false, errorEvent, 0, ""},
      {"stream, error line in its place", true, false, refusal, 0, ""},
  };
  for (std::string_view method : rpcwire::kEventStreamMethods) {
    for (const Case& c : cases) {
      if (!c.stream && method != rpcwire::kEventStreamMethods[0]) continue;
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      {
        FakeDaemon daemon(socket_, [&](FakeDaemon& d, int conn) {
          if (c.reset) return ResetAfter(conn, c.answer);
          d.ReadLine(conn);
          // Slowly, so that the relay reads the answer in several pieces.
          for (size_t at = 0; at < c.answer.size(); at += 40000) {
            (void)WriteAll(conn, std::string_view(c.answer).substr(at, 40000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        const std::string request = c.stream ? R"({"method":")" + std::string(method) + "\"}\n" : "x\n";
        Relayed r = RunRelay(socket_, request);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out.empty() ? c.answer : c.out);
      }
      ::unlink(socket_.c_str());
    }
  }
}

TEST_F(Relay, AnswerLimit) {
  for (size_t size : {kResponseLimit, kResponseLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string answer = std::string(size - 1, 'x') + "\n";
    {
      FakeDaemon daemon(socket_, [&](FakeDaemon& d, int conn) {
        d.ReadLine(conn);
        (void)WriteAll(conn, answer);
      });
      Relayed r = RunRelay(socket_, "{\"method\":\"big\"}\n");
      if (size == kResponseLimit) {
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.out == answer);  // not printed on failure: 32 MiB
      } else {
        // The relay's own oversized answer, unlike the daemon's, is a RuntimeError.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, R"({"error":{"message":"RPC response exceeded the configured byte limit",)"
                         R"("type":"RuntimeError"},"id":null})"
                         "\n");
      }
    }
    ::unlink(socket_.c_str());
  }
}

// The daemon refuses a request line past its limit anyway, so the relay reads
// no more of its input than that.
TEST_F(Relay, ReadsNoMoreThanTheRequestLimit) {
  size_t sent = 0;
  char last = 0;
  FakeDaemon daemon(socket_, [&](FakeDaemon&, int conn) {
    char buf[1 << 16];
    for (ssize_t n; last != '\n' && (n = ReadSome(conn, buf, sizeof buf)) > 0;) {
      sent += static_cast<size_t>(n);
      last = buf[n - 1];
    }
  });
  Relayed r = RunRelay(socket_, std::string(kRequestLimit + 100, 'x'));
  daemon.Finish();
  EXPECT_EQ(r.code, 1);  // the fake daemon never answers
  EXPECT_EQ(sent, kRequestLimit + 1);  // the line feed added to what was read
  EXPECT_EQ(last, '\n');
}

}  // namespace
}  // namespace vizidu::relay
