#pragma once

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

}  // namespace vizidu
