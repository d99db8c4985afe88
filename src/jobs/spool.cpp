#include "jobs/spool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/fs.h"

namespace vizidu::jobs {
namespace {

constexpr size_t kDigits = 20;

std::string segmentName(std::string_view stream, uint64_t start) {
  char digits[kDigits + 1];
  ::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(start));
  return std::string(stream) + "." + digits;
}

struct Found {
  uint64_t start;
  std::string name;
};

// The segments of stream, oldest first.
Result<std::vector<Found>> listSegments(int jobDir, std::string_view stream) {
  UniqueFd dup(::openat(jobDir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dup) return Fail(Error::path("open", ".", errno));
  Result<Directory> d = Directory::Adopt(std::move(dup), ".");
  if (!d) return Fail(d.error());
  std::vector<Found> out;
  for (;;) {
    Result<std::optional<std::string_view>> name = d->Next();
    if (!name) return Fail(name.error());
    if (!*name) break;
    std::string_view n = **name;
    if (n.size() != stream.size() + 1 + kDigits || !n.starts_with(stream) || n[stream.size()] != '.') continue;
    uint64_t start = 0;
    std::string_view digits = n.substr(stream.size() + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    out.push_back({start, std::string(n)});
  }
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
  return out;
}

// Appends to out up to want bytes of one segment from pos (absolute); the
// segment's end (absolute) as it is now, or nullopt when the segment has
// just been dropped.
Result<std::optional<uint64_t>> readSegment(int jobDir, const Found& seg, uint64_t pos, size_t want,
                                            std::string& out) {
  UniqueFd fd(::openat(jobDir, seg.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<uint64_t>();
    return Fail(Error::path("open", seg.name, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::path("fstat", seg.name, errno));
  uint64_t end = seg.start + static_cast<uint64_t>(st.st_size);
  if (pos >= end) return std::optional<uint64_t>(end);
  size_t n = static_cast<size_t>(std::min<uint64_t>(want, end - pos));
  size_t had = out.size();
  out.resize(had + n);
  ssize_t got = PreadFull(fd.get(), out.data() + had, n, static_cast<off_t>(pos - seg.start));
  out.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
  if (got < 0) return Fail(Error::path("read", seg.name, static_cast<int>(-got)));
  return std::optional<uint64_t>(end);
}

// One try at ReadSpool; nullopt when a segment went while it was read and
// nothing had been read yet.
Result<std::optional<Piece>> readOnce(int jobDir, std::string_view stream, uint64_t offset, size_t length,
                                      uint64_t total) {
  Result<std::vector<Found>> segments = listSegments(jobDir, stream);
  if (!segments) return Fail(segments.error());
  Piece piece;
  bool have = false;
  uint64_t pos = 0;  // where the bytes read so far end
  for (const Found& seg : *segments) {
    if (have && (seg.start != pos || piece.data.size() >= length)) break;  // a gap, or enough
    uint64_t from = have ? pos : std::max(offset, seg.start);
    size_t before = piece.data.size();
    Result<std::optional<uint64_t>> end = readSegment(jobDir, seg, from, length - before, piece.data);
    if (!end) return Fail(end.error());
    if (!*end) {
      if (!have) return std::optional<Piece>();
      break;
    }
    size_t got = piece.data.size() - before;
    if (got == 0) {
      if (have) break;
      continue;  // the segment lies wholly before offset
    }
    if (!have) piece.offset = from;
    have = true;
    pos = from + got;
    if (pos < **end) break;  // length reached
  }
  if (!have) piece.offset = std::max(offset, total);  // nothing kept from offset on: dropped up to total
  piece.next = piece.offset + piece.data.size();
  return std::optional<Piece>(std::move(piece));
}

}  // namespace

uint64_t SpoolWriter::SegmentSize(uint64_t keep) {
  return std::clamp<uint64_t>(keep / 8, 64 * 1024, 8 * 1024 * 1024);
}

SpoolWriter::SpoolWriter(int jobDir, std::string stream, uint64_t keep)
    : dir_(jobDir), stream_(std::move(stream)), keep_(keep), segmentSize_(SegmentSize(keep)) {}

bool SpoolWriter::openSegment() {
  current_.reset();
  std::string name = segmentName(stream_, total_);
  current_ = UniqueFd(::openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!current_) return false;
  segments_.push_back({total_, 0});
  trim();
  return true;
}

// Drops the oldest segments for as long as the rest still hold keep bytes.
void SpoolWriter::trim() {
  while (segments_.size() > 1 && kept_ - segments_.front().size >= keep_) {
    (void)::unlinkat(dir_, segmentName(stream_, segments_.front().start).c_str(), 0);
    kept_ -= segments_.front().size;
    segments_.pop_front();
  }
}

// Segments are cut at exactly segmentSize_ bytes, so what is kept is at
// most keep_ plus one segment.
void SpoolWriter::Write(std::string_view chunk) {
  while (!chunk.empty()) {
    if ((!current_ || segments_.back().size >= segmentSize_) && !openSegment()) {
      total_ += chunk.size();
      return;
    }
    size_t room = static_cast<size_t>(segmentSize_ - segments_.back().size);
    std::string_view part = chunk.substr(0, room);
    chunk.remove_prefix(part.size());
    size_t done = 0;
    while (done < part.size()) {
      ssize_t n = RetryEintr([&] { return ::write(current_.get(), part.data() + done, part.size() - done); });
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    segments_.back().size += done;
    kept_ += done;
    total_ += part.size();
    trim();
    if (done < part.size()) {
      dropTail();
      total_ += chunk.size();
      return;
    }
  }
}

// What could not be written leaves a gap: the next bytes go to a segment of
// their own, at their own offset. A segment that took nothing goes at once,
// so a full disk does not fill the directory with empty files.
void SpoolWriter::dropTail() {
  current_.reset();
  if (segments_.back().size == 0) {
    (void)::unlinkat(dir_, segmentName(stream_, segments_.back().start).c_str(), 0);
    segments_.pop_back();
  }
}

void SpoolWriter::Sync() {
  if (current_) (void)::fdatasync(current_.get());
}

uint64_t SpoolEnd(int jobDir, std::string_view stream) {
  Result<std::vector<Found>> segments = listSegments(jobDir, stream);
  if (!segments || segments->empty()) return 0;
  struct stat st;
  if (::fstatat(jobDir, segments->back().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return segments->back().start + static_cast<uint64_t>(st.st_size);
}

Result<Piece> ReadSpool(int jobDir, std::string_view stream, uint64_t offset, size_t length, uint64_t total) {
  for (;;) {
    Result<std::optional<Piece>> piece = readOnce(jobDir, stream, offset, length, total);
    if (!piece) return Fail(piece.error());
    if (*piece) return std::move(**piece);
  }
}

}  // namespace vizidu::jobs
