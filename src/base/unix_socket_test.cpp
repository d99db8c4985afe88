#include "base/unix_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Descriptors ride on the bytes they are sent with, arrive close-on-exec
// and name the same files; the rest of the bytes come as plain data.
TEST(PassedDescriptors, ArriveWithTheirBytes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  int sent[] = {0, 1, 2};
  ASSERT_EQ(SendWithDescriptors(a.get(), "xy", sent), 2);
  ASSERT_EQ(SendWithDescriptors(a.get(), "z", {}), 1);
  char buf[4];
  std::vector<UniqueFd> got;
  ASSERT_EQ(ReceiveWithDescriptors(b.get(), buf, 1, got), 1);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    struct stat mine, theirs;
    ASSERT_EQ(::fstat(sent[i], &mine), 0);
    ASSERT_EQ(::fstat(got[i].get(), &theirs), 0);
    EXPECT_EQ(std::pair(mine.st_dev, mine.st_ino), std::pair(theirs.st_dev, theirs.st_ino));
    EXPECT_EQ(::fcntl(got[i].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  got.clear();
  ASSERT_EQ(ReceiveWithDescriptors(b.get(), buf, sizeof buf, got), 2);
  EXPECT_EQ(std::string(buf, 2), "yz");
  EXPECT_TRUE(got.empty());

  std::vector<int> tooMany(kMostPassedDescriptors + 1, 0);
  EXPECT_EQ(SendWithDescriptors(a.get(), "x", tooMany), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(SendWithDescriptors(a.get(), "", sent), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace vizidu
