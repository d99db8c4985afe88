/*
 * Builds one audit line member by member and lays it out as a JSON object with a line feed. The
 * setters append a member's JSON text to a shared buffer, and place() then bounds that text and
 * enters its position in a table sorted by name. Size() and AppendTo() walk the same table and
 * must agree to the byte, since the trail limits its queue and batches by Size(). A finished job
 * takes the same path before its text goes to the installed trail.
 */
#include "audit/line.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "audit/trail.h"
#include "base/crypto.h"

namespace vizidu::audit {
namespace {

// The longest 64-bit number, -9223372036854775808, takes 20 characters, so 24 bytes suffice and
// err needs no check. The view points into buf, which must outlive it.
template <class Number>
std::string_view digits(char (&buf)[24], Number value) {
  auto [end, err] = std::to_chars(buf, buf + sizeof buf, value);
  return {buf, static_cast<size_t>(end - buf)};
}

}  // namespace

// What lines mostly hold (a number, a string: an id, a method, a path) is
// written without the encoder's walk over the value.
void Line::Set(std::string_view name, const json::Value& value) {
  char buf[24];
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and one
  // above the int64_t maximum would come out negative.
  if (value.is_number_unsigned()) return SetText(name, digits(buf, value.get<uint64_t>()));
  if (value.is_number_integer()) return SetText(name, digits(buf, value.get<int64_t>()));
  const size_t at = texts_.size();
  if (value.is_string()) {
    json::AppendString(texts_, value.get_ref<const std::string&>());
  } else if (!json::Append(texts_, value)) {
    return texts_.resize(at);  // only NaN and infinities fail, and no parsed value holds them
  }
  place(name, at);
}

void Line::Set(std::string_view name, int64_t value) {
  char buf[24];
  SetText(name, digits(buf, value));
}

void Line::SetText(std::string_view name, std::string_view text) {
  const size_t at = texts_.size();
  texts_ += text;
  place(name, at);
}

void Line::place(std::string_view name, size_t at) {
  size_t size = texts_.size() - at;
  if (size > kMemberLimit) {
    // The digest reads the text in place, so it must be taken before the resize cuts that text
    // off.
    const std::string digest = crypto::Hex(crypto::Sha256(std::string_view(texts_).substr(at)));
    texts_.resize(at);
    texts_ += "{\"bytes\":" + std::to_string(size) + ",\"sha256\":\"" + digest + "\"}";
    size = texts_.size() - at;
  }
  const Member member = {name, static_cast<uint32_t>(at), static_cast<uint32_t>(size)};
  Member* begin = members_.data();
  Member* end = begin + count_;
  Member* it = std::lower_bound(begin, end, name, [](const Member& m, std::string_view n) { return m.name < n; });
  // A repeated name needs no new slot, so this comes before the test for a full table.
  if (it != end && it->name == name) {
    *it = member;
    return;
  }
  if (count_ == kMembers) return;  // never: there are fewer names than that
  std::move_backward(it, end, end + 1);
  *it = member;
  ++count_;
}

size_t Line::Size() const {
  if (whole_) return texts_.size();
  // Each member adds two quotes, a colon and a comma, except that the first has no comma: 3 + 4n -
  // 1. For {"id":7} that is 6, plus 2 for the name and 1 for the text, 9 with the line feed.
  size_t size = count_ == 0 ? 3 : 2 + count_ * 4;  // {} and the line feed; "": and the commas
  for (size_t i = 0; i < count_; ++i) size += members_[i].name.size() + members_[i].size;
  return size;
}

void Line::AppendTo(std::string& out) const {
  if (whole_) return (void)(out += texts_);
  out.push_back('{');
  for (size_t i = 0; i < count_; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out += members_[i].name;
    out += "\":";
    out.append(texts_, members_[i].at, members_[i].size);
  }
  out += "}\n";
}

std::string Line::Text() const {
  std::string out;
  out.reserve(Size());
  AppendTo(out);
  return out;
}

int64_t NowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The order of the calls does not matter, as place() sorts by name.
std::string JobEndLine(const JobEnd& end) {
  Line line;
  line.Set("duration_ns", end.DurationNs);
  line.SetText("event", "\"job.end\"");
  line.Set("job_id", json::Value(end.JobId));
  line.Set("time_ns", end.StartedNs);
  line.Set("returncode", end.ReturnCode);
  if (end.TimedOut) line.SetText("timed_out", "true");
  if (end.Cancelled) line.SetText("cancelled", "true");
  if (end.Lost) line.SetText("lost", "true");
  return line.Text();
}

void JobEnded(const JobEnd& end) {
  if (Trail* trail = Installed()) trail->Append(JobEndLine(end));
}

}  // namespace vizidu::audit
