#include "base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing.h"

namespace vizidu {
namespace {

// Both ends of a real connection see this process: its ids and its pid.
TEST(PeerCredentials, OfAConnection) {
  vizidu::testing::TempDir tmp;
  UniqueFd listener = ListenUnixSocket(tmp.file("s")).value();
  UniqueFd client = DialUnix(tmp.file("s")).value();
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);
  for (int fd : {client.get(), server.get()}) {
    PeerCredentials peer;
    ASSERT_EQ(ReadPeerCredentials(fd, peer), 0);
    EXPECT_EQ(peer.uid, ::geteuid());
    EXPECT_EQ(peer.gid, ::getegid());
    EXPECT_EQ(peer.pid, ::getpid());
  }
  PeerCredentials none;
  EXPECT_EQ(ReadPeerCredentials(-1, none), EBADF);
  EXPECT_EQ(none.uid, static_cast<uid_t>(-1));
}

}  // namespace
}  // namespace vizidu
