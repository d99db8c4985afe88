/*
 * Implements descriptor closing, pipe creation and the read and write loops. The transfers go
 * through RetryEintr; the writers report a bare errno through Result, while the readers return a
 * count or a negated errno. Both writers try the socket call first and, on ENOTSOCK, use the plain
 * write call for the rest of that invocation.
 */
#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vizidu {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is released either way
  fd_ = fd;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::fromErrno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ssize_t ReadSome(int fd, void* buf, size_t len) {
  ssize_t n = RetryEintr([&] { return ::read(fd, buf, len); });
  return n >= 0 ? n : -errno;
}

Result<void> WriteAll(int fd, std::string_view data) {
  bool socket = true;  // try send first; fall back to write for non-sockets
  while (!data.empty()) {
    ssize_t n = RetryEintr([&] {
      return socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    });
    // ENOTSOCK means nothing was sent, so data is unchanged and the next pass offers the same
    // bytes to write.
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    // Earlier passes may already have written part of the data; the error does not say how much.
    if (n < 0) return Fail(Error::fromErrno(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Drops written bytes from the front of iov; returns the new first entry.
struct iovec* advance(struct iovec* iov, int* count, size_t n) {
  // With entries of 3 and 5 bytes and n = 4, the first is dropped and the second keeps its last 4
  // bytes. The >= also drops empty entries, even when n is 0.
  while (*count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov;
    --*count;
  }
  if (*count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
  return iov;
}

}  // namespace

Result<void> WritevAll(int fd, struct iovec* iov, int count) {
  bool socket = true;  // try sendmsg first; fall back to writev for non-sockets
  // Strips leading empty entries, so that count > 0 means there are bytes left to write; an array
  // of empty pieces succeeds without a system call.
  iov = advance(iov, &count, 0);
  while (count > 0) {
    ssize_t n = RetryEintr([&] {
      if (!socket) return ::writev(fd, iov, count);
      struct msghdr msg = {};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(count);
      return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    });
    if (n < 0 && socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n < 0) return Fail(Error::fromErrno(errno));
    iov = advance(iov, &count, static_cast<size_t>(n));
  }
  return {};
}

void RaiseDescriptorLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

ssize_t PreadFull(int fd, void* buf, size_t len, off_t offset) {
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = RetryEintr([&] { return ::pread(fd, p + done, len - done, offset + static_cast<off_t>(done)); });
    if (n < 0) {
      // An error after some bytes have arrived is not reported: the caller gets the short count,
      // just as at end of file.
      if (done == 0) return -errno;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace vizidu
