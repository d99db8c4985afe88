#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::stream {

// Grows the pipe fd to the largest size an unprivileged process may ask for
// (fs.pipe-max-size), so a DATA answer crosses it in few wake-ups of either
// side. Leaves it as it is when that is not allowed or fd is no pipe.
void GrowPipe(int fd);

// The bytes one READ answers with, held until its DATA frame is written.
// The count is fixed before anything is written, so a file that changes
// size meanwhile can never put the output out of step with its header.
//
// Two forms: page references moved into private pipes with splice(2), which
// costs no copy and reaches the client with only its own read copying; or a
// buffer filled by pread(2), used where splicing is unavailable.
class ReadData {
 public:
  // Captures up to length bytes at offset by splice. Returns null (having
  // kept nothing) when splicing fails in any way, so the caller can read the
  // range the ordinary way and report what that finds. Null rather than a
  // Result: why splicing failed is never reported, and building that error
  // on every READ of a file system without splice would be wasted work.
  static std::unique_ptr<ReadData> Splice(int fd, off_t offset, size_t length);
  // Reads up to length bytes at offset with pread. Fails with the bare errno
  // when nothing could be read (an error after some bytes ends the read).
  static Result<std::unique_ptr<ReadData>> Pread(int fd, off_t offset, size_t length);

  size_t size() const { return count_; }

  // Writes the whole DATA frame to out: header, data header, bytes. The
  // caller serialises writers of out. Spliced bytes go out by splice, or by
  // read and write where out takes no splice.
  Result<void> WriteDataFrame(int out, uint64_t requestId, bool end);

 private:
  struct Piece {
    Pipe pipe;
    size_t count = 0;
  };
  Result<void> writePiece(int out, Piece& piece);

  std::vector<Piece> pieces_;
  std::unique_ptr<char[]> buffer_;  // with kDataHeaderBytes of room in front
  size_t count_ = 0;
};

}  // namespace vizidu::stream
