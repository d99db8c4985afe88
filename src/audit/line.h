#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace vizidu::audit {

// The most bytes of JSON text one member of a line may take. A member that
// would pass it (a huge id, a long command) is written as {"bytes": N,
// "sha256": HEX} of its text instead: lines stay well below what line-based
// collectors take whole (the journal splits lines longer than 48 KiB).
inline constexpr size_t kMemberLimit = 16384;

class Trail;

// One line of the trail, put together member by member. Members come out in
// byte order of their names, as every JSON object the daemon writes; a name
// set twice keeps the later value. Names are plain ASCII and must outlive
// the line (they are literals). One is made for every request, on a thread
// made for that request, so it allocates little and does little there: the
// texts of all members go into one buffer, indexed by a fixed table, and the
// line is laid out only by whoever writes it (Trail::Append takes the line
// itself, and its writer lays out a whole batch at a time).
class Line {
 public:
  static constexpr size_t kMembers = 32;  // more than any line has names for

  Line() { texts_.reserve(256); }
  // Moving a line copies only the members it has: lines are moved into the
  // trail's queue.
  Line(Line&& other) noexcept { *this = std::move(other); }
  Line& operator=(Line&& other) noexcept {
    std::copy_n(other.members_.begin(), other.count_, members_.begin());
    count_ = std::exchange(other.count_, 0);
    texts_ = std::move(other.texts_);
    whole_ = other.whole_;
    return *this;
  }
  void Set(std::string_view name, const json::Value& value);
  void Set(std::string_view name, int64_t value);
  // A member whose JSON text is already made (and valid).
  void SetText(std::string_view name, std::string_view text);

  // The line's text, line feed included, and its length.
  std::string Text() const;
  void AppendTo(std::string& out) const;
  size_t Size() const;

 private:
  friend class Trail;
  struct Member {
    std::string_view name;
    uint32_t at, size;  // its text in texts_
  };
  // A line whose whole text is given (line feed included).
  explicit Line(std::string whole) : texts_(std::move(whole)), whole_(true) {}
  // Indexes the text that texts_ holds from at on as name's, bounded.
  void place(std::string_view name, size_t at);

  std::array<Member, kMembers> members_;  // the first count_, in byte order of name
  size_t count_ = 0;
  std::string texts_;  // a replaced member's old text stays, unused
  bool whole_ = false;
};

// Wall-clock nanoseconds since the epoch.
int64_t NowNs();

// What the trail says of a job that has ended, as its status says it. The
// job table fills one in and calls JobEnded once per job, from any thread.
struct JobEnd {
  std::string JobId;
  int64_t StartedNs = 0;   // when it started: wall-clock nanoseconds since the epoch
  int64_t DurationNs = 0;  // how long it ran
  int64_t ReturnCode = 0;
  bool TimedOut = false;
  bool Cancelled = false;
  bool Lost = false;  // its monitor went without recording how it ended
};

// The line of a job that has ended:
//   {"cancelled"?, "duration_ns", "event": "job.end", "job_id", "lost"?,
//    "returncode", "time_ns" (its start), "timed_out"?}
// Request lines carry "method" and never "event", so the two never mix up.
std::string JobEndLine(const JobEnd& end);

// Writes JobEndLine(end) to the installed trail; nothing when there is none.
// This is where the job table records a job's end. A process of its own that
// records (a job's monitor, say) installs its own Trail on the same path
// first: whole lines from several processes never interleave in the file.
void JobEnded(const JobEnd& end);

}  // namespace vizidu::audit
