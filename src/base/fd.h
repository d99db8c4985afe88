#pragma once

#include <errno.h>

#include <string_view>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>

#include "base/error.h"

namespace vizidu {

// The one owner of a file descriptor. Move-only; closes on destruction and
// never retries close (on Linux the descriptor is gone even after EINTR).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose ends are both close-on-exec from birth.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Fails with the bare errno (EMFILE and the like).
Result<Pipe> MakePipe();

// Calls call() again for as long as it fails with EINTR (returns -1, errno
// EINTR); returns its last result with errno as that call left it. Inline and
// allocation-free, so the hot read, write and splice paths can use it.
template <class Call>
inline auto RetryEintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// read(2) retried on EINTR; returns the count (0 at end of input) or -errno.
ssize_t ReadSome(int fd, void* buf, size_t len);
// Writes everything, retrying EINTR and short writes. Uses send with
// MSG_NOSIGNAL on sockets so a vanished peer is an error, never a signal.
// Fails with the bare errno.
Result<void> WriteAll(int fd, std::string_view data);
// The same for several pieces, handed to the kernel together (sendmsg or
// writev), so a header and its payload usually leave in one system call.
// The iovec array is consumed: its entries are advanced past written bytes.
Result<void> WritevAll(int fd, struct iovec* iov, int count);
// Raises the soft limit on open descriptors to the hard limit, for a process
// that serves many requests at once; failures leave the limit as it was.
void RaiseDescriptorLimit();

// pread until len bytes, end of file or an error; returns the count, or
// -errno when the first read failed.
ssize_t PreadFull(int fd, void* buf, size_t len, off_t offset);

}  // namespace vizidu
