#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::jobs {

// A job's output stream on disk: segment files "STREAM.OFFSET" in the job's
// directory (OFFSET, 20 decimal digits, is where the segment's first byte
// lies in the stream), so offsets are absolute, counted from the job's first
// byte, and dropping the oldest bytes is removing the oldest file. Bytes
// that cannot be written (a full disk) are dropped and counted, and the next
// bytes that can be start a new segment at their own offset: a gap, never a
// shift.
//
// The writer, in the job's monitor. Not thread-safe: one thread writes.
class SpoolWriter {
 public:
  // Keeps at least the last keep bytes (all of them while fewer were
  // written), at most keep plus one segment.
  SpoolWriter(int jobDir, std::string stream, uint64_t keep);

  // Never fails: what cannot be written is dropped, and counted.
  void Write(std::string_view chunk);
  // Everything written, kept or not.
  uint64_t Total() const { return total_; }
  // Flushes the open segment to stable storage.
  void Sync();

  static uint64_t SegmentSize(uint64_t keep);

 private:
  struct Segment {
    uint64_t start;
    uint64_t size;
  };
  bool openSegment();
  void dropTail();
  void trim();

  const int dir_;
  const std::string stream_;
  const uint64_t keep_;
  const uint64_t segmentSize_;
  std::deque<Segment> segments_;  // oldest first; the last is current_'s when it is open
  uint64_t kept_ = 0;
  UniqueFd current_;
  uint64_t total_ = 0;
};

// What a read of a stream found: data starts at offset (later than asked
// when the bytes asked for are no longer kept), next is where to read on.
struct Piece {
  uint64_t offset = 0;
  std::string data;
  uint64_t next = 0;
};

// Reads up to length kept bytes of stream from offset, across segments that
// follow one another. total is how many bytes the writer had counted (kept
// or not) when the caller last heard: a read in the dropped tail between
// the kept bytes and total moves on to total. Fails with the path error of
// a segment that cannot be read.
Result<Piece> ReadSpool(int jobDir, std::string_view stream, uint64_t offset, size_t length, uint64_t total);

// Where the kept bytes of stream end (0 when none are kept): for a job whose
// monitor left without saying how much it had counted.
uint64_t SpoolEnd(int jobDir, std::string_view stream);

}  // namespace vizidu::jobs
