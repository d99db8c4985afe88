#include "stream/read_data.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <new>

#include "stream/frame.h"

namespace vizidu::stream {
namespace {

constexpr size_t kPageBytes = 4096;

// fs.pipe-max-size, read once: the size any process may give its pipes.
// Privileged ones may go beyond it and get a pipe for a whole read at once.
size_t maxPipeBytes() {
  static const size_t bytes = [] {
    size_t n = 1 << 20;  // the kernel's default for the setting
    if (FILE* f = ::fopen("/proc/sys/fs/pipe-max-size", "re")) {
      unsigned long v = 0;
      if (::fscanf(f, "%lu", &v) == 1 && v >= kPageBytes && v <= (1ul << 30)) n = v;
      ::fclose(f);
    }
    return n;
  }();
  return bytes;
}

// A pipe that holds at least want bytes of page references (a little less
// when they start mid-page), or as many as a pipe may hold, or none. Pieces
// as large as the grown output pipe move into it in one splice.
Result<Pipe> capturePipe(size_t want) {
  Result<Pipe> p = MakePipe();
  if (!p) return p;
  size_t slack = want + 2 * kPageBytes;
  if (::fcntl(p->write.get(), F_SETPIPE_SZ, static_cast<int>(slack)) >= 0) return p;
  if (::fcntl(p->write.get(), F_SETPIPE_SZ, static_cast<int>(maxPipeBytes())) >= 0) return p;
  return Fail(Error::fromErrno(errno));
}

}  // namespace

void GrowPipe(int fd) {
  int current = ::fcntl(fd, F_GETPIPE_SZ);
  if (current < 0 || static_cast<size_t>(current) >= maxPipeBytes()) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(maxPipeBytes()));
}

std::unique_ptr<ReadData> ReadData::Splice(int fd, off_t offset, size_t length) {
  auto data = std::make_unique<ReadData>();
  loff_t pos = offset;
  while (data->count_ < length) {
    if (data->pieces_.empty()) {
      Result<Pipe> p = capturePipe(length - data->count_);
      if (!p) return nullptr;
      data->pieces_.push_back(Piece{std::move(*p), 0});
    }
    Piece& piece = data->pieces_.back();
    ssize_t n = RetryEintr(
        [&] { return ::splice(fd, &pos, piece.pipe.write.get(), nullptr, length - data->count_, SPLICE_F_NONBLOCK); });
    if (n > 0) {
      piece.count += static_cast<size_t>(n);
      data->count_ += static_cast<size_t>(n);
    } else if (n == 0) {
      break;  // end of file
    } else if (errno == EAGAIN && piece.count > 0) {
      // This pipe is full; go on in a new one.
      Result<Pipe> p = capturePipe(length - data->count_);
      if (!p) return nullptr;
      data->pieces_.push_back(Piece{std::move(*p), 0});
    } else {
      return nullptr;
    }
  }
  for (Piece& piece : data->pieces_) piece.pipe.write.reset();
  return data;
}

Result<std::unique_ptr<ReadData>> ReadData::Pread(int fd, off_t offset, size_t length) {
  auto data = std::make_unique<ReadData>();
  data->buffer_.reset(new (std::nothrow) char[kDataHeaderBytes + length]);
  if (!data->buffer_) return Fail(Error::fromErrno(ENOMEM));
  // A count or -errno, not a Result: the copying READ path takes it per
  // request, and only a failure is worth an Error.
  ssize_t n = PreadFull(fd, data->buffer_.get() + kDataHeaderBytes, length, offset);
  if (n < 0) return Fail(Error::fromErrno(static_cast<int>(-n)));
  data->count_ = static_cast<size_t>(n);
  return data;
}

Result<void> ReadData::WriteDataFrame(int out, uint64_t requestId, bool end) {
  if (buffer_) {
    PutDataHeader(buffer_.get(), static_cast<uint32_t>(count_), end);
    return WriteFrame(out, requestId, kData, std::string_view(buffer_.get(), kDataHeaderBytes + count_));
  }
  char header[kHeaderBytes + kDataHeaderBytes];
  PutFrameHeader(header, static_cast<uint32_t>(kDataHeaderBytes + count_), requestId, kData);
  PutDataHeader(header + kHeaderBytes, static_cast<uint32_t>(count_), end);
  if (Result<void> r = WriteAll(out, std::string_view(header, sizeof header)); !r) return r;
  for (Piece& piece : pieces_) {
    if (Result<void> r = writePiece(out, piece); !r) return r;
  }
  return {};
}

Result<void> ReadData::writePiece(int out, Piece& piece) {
  while (piece.count > 0) {
    ssize_t n = RetryEintr([&] { return ::splice(piece.pipe.read.get(), nullptr, out, nullptr, piece.count, 0); });
    if (n > 0) {
      piece.count -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || errno != EINVAL) return Fail(Error::fromErrno(n == 0 ? EPIPE : errno));
    // out takes no splice: copy through memory instead.
    char buf[64 * 1024];
    ssize_t got = ReadSome(piece.pipe.read.get(), buf, std::min(sizeof buf, piece.count));
    if (got <= 0) return Fail(Error::fromErrno(got == 0 ? EPIPE : static_cast<int>(-got)));
    if (Result<void> r = WriteAll(out, std::string_view(buf, static_cast<size_t>(got))); !r) return r;
    piece.count -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace vizidu::stream
