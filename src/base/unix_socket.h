#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu {

// Connects to a Unix stream socket; fails with the network error
// "dial unix PATH: connect: ...".
Result<UniqueFd> DialUnix(const std::string& socketPath);

// Binds and listens; the socket file is created mode 0600 from birth (the
// process umask is tightened around bind, so call this before threads exist).
Result<UniqueFd> ListenUnixSocket(const std::string& socketPath);

// Who is at the other end of a connected Unix socket, as the kernel recorded
// it when the connection was made: ids and pid as this process sees them (a
// pid the peer has in a namespace this process cannot see is 0).
struct PeerCredentials {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
};

// Reads the peer credentials of fd into peer; returns 0, or the errno of the
// failed call. Allocates nothing, so an accept loop short of memory can use
// it.
int ReadPeerCredentials(int fd, PeerCredentials& peer);

// The most descriptors one message carries here.
inline constexpr size_t kMostPassedDescriptors = 8;

// Sends bytes (at least one: the descriptors ride on them) with fds
// attached, retried on EINTR; sendmsg's result: the bytes sent, or -1 with
// errno (EINVAL for no bytes or too many descriptors). Never raises SIGPIPE.
ssize_t SendWithDescriptors(int sock, std::string_view bytes, std::span<const int> fds);

// Receives up to len bytes into buf, retried on EINTR, and appends to fds
// the descriptors attached to them (close-on-exec; past
// kMostPassedDescriptors the kernel closes them); recvmsg's result.
ssize_t ReceiveWithDescriptors(int sock, void* buf, size_t len, std::vector<UniqueFd>& fds, int flags = 0);

}  // namespace vizidu
