#include "base/unix_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace vizidu {
namespace {

// Fills addr; false when the path does not fit sun_path.
bool MakeAddress(const std::string& path, sockaddr_un* addr, socklen_t* len) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace

Result<UniqueFd> DialUnix(const std::string& socketPath) {
  auto fail = [&](const char* call, int err) {
    return Fail(Error::network("dial", "unix", socketPath, Error::syscall(call, err)));
  };
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(socketPath, &addr, &len)) return fail("connect", EINVAL);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINTR) return fail("connect", errno);
  }
  return fd;
}

Result<UniqueFd> ListenUnixSocket(const std::string& socketPath) {
  auto fail = [&](const char* call, int err) {
    return Fail(Error::network("listen", "unix", socketPath, Error::syscall(call, err)));
  };
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(socketPath, &addr, &len)) return fail("bind", EINVAL);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  ::umask(old);
  if (rc != 0) return fail("bind", err);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

}  // namespace vizidu
