#pragma once

#include <sys/types.h>

#include <string>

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

}  // namespace vizidu
