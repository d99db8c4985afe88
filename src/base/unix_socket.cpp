/*
 * Opens Unix stream sockets for either side, asks the kernel about the peer, and passes
 * descriptors along with bytes. DialUnix and ListenUnixSocket both begin with AddressedSocket,
 * which fills in the caller's address and length and returns the new socket. These report failure
 * as a Result, the remaining functions through an errno value or errno itself.
 */
#include "base/unix_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace vizidu {
namespace {

// A stream socket and the address of path in addr. When path does not fit
// sun_path, the failure is the EINVAL that call (the step that takes the
// address) would report; failures are network errors of op.
Result<UniqueFd> AddressedSocket(const std::string& path, const char* op, const char* call, sockaddr_un* addr,
                                 socklen_t* len) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // One byte is kept for the closing NUL, so a 108-byte sun_path takes at most 107 bytes. An empty
  // path would leave a leading NUL, which Linux reads as an abstract address.
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    return Fail(Error::network(op, "unix", path, Error::syscall(call, EINVAL)));
  }
  // The NUL after the path, counted by the + 1 below, comes from the memset above.
  memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::network(op, "unix", path, Error::syscall("socket", errno)));
  return fd;
}

}  // namespace

int ReadPeerCredentials(int fd, PeerCredentials& peer) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  // Written only on success, so after a failure peer keeps what the caller had in it.
  peer = PeerCredentials{cred.uid, cred.gid, cred.pid};
  return 0;
}

Result<UniqueFd> DialUnix(const std::string& socketPath) {
  sockaddr_un addr;
  socklen_t len;
  Result<UniqueFd> fd = AddressedSocket(socketPath, "dial", "connect", &addr, &len);
  if (!fd) return fd;
  if (RetryEintr([&] { return ::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), len); }) != 0) {
    return Fail(Error::network("dial", "unix", socketPath, Error::syscall("connect", errno)));
  }
  return fd;
}

Result<UniqueFd> ListenUnixSocket(const std::string& socketPath) {
  auto fail = [&](const char* call, int err) {
    return Fail(Error::network("listen", "unix", socketPath, Error::syscall(call, err)));
  };
  sockaddr_un addr;
  socklen_t len;
  Result<UniqueFd> fd = AddressedSocket(socketPath, "listen", "bind", &addr, &len);
  if (!fd) return fd;
  // 0777 without the bits of 0177 leaves 0600.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), len);
  // Saved before later calls can change errno.
  int err = errno;
  ::umask(old);
  if (rc != 0) return fail("bind", err);
  if (::listen(fd->get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

ssize_t SendWithDescriptors(int sock, std::string_view bytes, std::span<const int> fds) {
  if (bytes.empty() || fds.size() > kMostPassedDescriptors) {
    errno = EINVAL;
    return -1;
  }
  // Accessed through cmsghdr pointers, whose alignment a plain char array does not promise.
  alignas(cmsghdr) char control[CMSG_SPACE(kMostPassedDescriptors * sizeof(int))] = {};
  iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    // CMSG_SPACE counts the trailing padding, CMSG_LEN below does not: on 64-bit Linux three
    // descriptors take 32 and 28 bytes.
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
  }
  // The count may be short. The descriptors have gone with the first bytes by then, so the rest
  // must be sent without them.
  return RetryEintr([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); });
}

ssize_t ReceiveWithDescriptors(int sock, void* buf, size_t len, std::vector<UniqueFd>& fds, int flags) {
  alignas(cmsghdr) char control[CMSG_SPACE(kMostPassedDescriptors * sizeof(int))] = {};
  iovec iov = {buf, len};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The flag makes descriptors close-on-exec as they arrive, leaving no gap in which another
  // thread's fork and exec could inherit them.
  ssize_t n = RetryEintr([&] { return ::recvmsg(sock, &msg, flags | MSG_CMSG_CLOEXEC); });
  if (n < 0) return n;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    // The count comes from the header's length: 28 bytes less a 16-byte header is 12, so three
    // descriptors.
    size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(cm) + i * sizeof fd, sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return n;
}

}  // namespace vizidu
