#include "rpc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace vizidu::rpc
