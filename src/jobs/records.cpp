/*
 * Turns a job's start record and its end into bytes and back, without touching a file. The record
 * is one line of JSON, checked field by field when read. The end is a block of fixed size: a
 * header line, a JSON body and the body's checksum, filled up with newlines. Decoding it has three
 * outcomes: no end yet, an end, or an error.
 */
#include "jobs/records.h"

#include <time.h>

#include <stdio.h>

namespace vizidu::jobs {
namespace {

// Both headers are 17 bytes and differ in one digit, so the end's header covers the other exactly
// and the body starts at byte 17 of the block.
constexpr std::string_view kNoEnd = "vizidu-job-end 0\n";
constexpr std::string_view kEnded = "vizidu-job-end 1\n";

// A checksum against torn writes, not against tampering (the directory is
// root's alone): FNV-1a, 64 bits, as 16 hex digits. Cheap to start, so a
// monitor that records an end needs no cryptographic library set up.
std::string checksum(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  ::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

json::Value strings(const std::vector<std::string>& v) {
  // Starts as an array so that an empty vector is written as [] and not as null, which readStrings
  // would refuse.
  json::Value out = json::Value::array();
  for (const std::string& s : v) out.push_back(s);
  return out;
}

bool readStrings(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const json::Value& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Our own files keep integers exact: nlohmann's reader, not the RPC one
// (which reads every number as a double).
std::optional<json::Value> parseExact(std::string_view text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

bool readInt(const json::Value& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  // 1 passes and 1.0 does not. A byte count above the int64_t range wraps to negative here, and
  // DecodeEndBlock's cast back to uint64_t restores it.
  if (it == o.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readBool(const json::Value& o, const char* key, bool& out) {
  auto it = o.find(key);
  // A missing flag keeps the caller's default; one of another type is an error.
  if (it == o.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// Wall clock time, so that stamps from before and after a restart compare; it can step back when
// the clock is set.
int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string EncodeRecord(const JobRecord& r) {
  json::Value v = {
      {"argv", strings(r.argv)},         {"command", strings(r.command)}, {"env_names", strings(r.envNames)},
      {"job_id", r.id},                  {"report", r.report},            {"started_ns", r.startedNs},
  };
  Result<std::string> text = json::Encode(v);
  return text ? *text + "\n" : std::string();
}

Result<JobRecord> DecodeRecord(std::string_view text) {
  std::optional<json::Value> v = parseExact(text);
  if (!v) return Fail(Error::plain("not a JSON object"));
  JobRecord r;
  auto id = v->find("job_id");
  auto report = v->find("report");
  if (id == v->end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Fail(Error::plain("no job_id"));
  }
  r.id = id->get<std::string>();
  // An absent command or argv becomes null, which readStrings refuses, while absent env_names
  // below become an empty list.
  if (!readStrings(v->value("command", json::Value()), r.command) || r.command.empty()) {
    return Fail(Error::plain("no command"));
  }
  if (!readStrings(v->value("argv", json::Value()), r.argv) || r.argv.empty()) return Fail(Error::plain("no argv"));
  if (!readStrings(v->value("env_names", json::Value::array()), r.envNames)) return Fail(Error::plain("bad env_names"));
  if (report == v->end() || !report->is_object()) return Fail(Error::plain("no report"));
  r.report = *report;
  if (!readInt(*v, "started_ns", r.startedNs)) return Fail(Error::plain("no started_ns"));
  return r;
}

std::string EncodeEndBlock(const std::optional<JobEnd>& end) {
  std::string block;
  if (!end) {
    block = kNoEnd;
  } else {
    json::Value v = {
        {"cancelled", end->cancelled},  {"ended_ns", end->endedNs},         {"lost", end->lost},
        {"returncode", end->returncode}, {"stderr_bytes", end->stderrBytes}, {"stdout_bytes", end->stdoutBytes},
        {"timed_out", end->timedOut},
    };
    // Should the encoding fail, {} is stored with a matching checksum, which decodes as a bad end
    // record and not as no end.
    std::string body = json::Encode(v).value_or("{}");
    block.append(kEnded).append(body).append("\n").append(checksum(body)).append("\n");
  }
  // Header, checksum and the two newlines after body and checksum take 35 bytes, which leaves 477
  // for the body.
  block.resize(kEndBlock, '\n');
  return block;
}

Result<std::optional<JobEnd>> DecodeEndBlock(std::string_view block) {
  if (block.starts_with(kNoEnd)) return std::optional<JobEnd>();
  if (!block.starts_with(kEnded)) return Fail(Error::plain("not an end record"));
  block.remove_prefix(kEnded.size());
  size_t nl = block.find('\n');
  size_t nl2 = nl == std::string_view::npos ? nl : block.find('\n', nl + 1);
  // A torn overwrite: the new block's head over the old block's tail.
  if (nl2 == std::string_view::npos) return std::optional<JobEnd>();
  std::string_view body = block.substr(0, nl);
  // If only the first 57 bytes of an overwrite landed, 40 bytes of body are followed by the old
  // padding: nl is 40, nl2 is 41, and the empty checksum between them cannot match.
  if (block.substr(nl + 1, nl2 - nl - 1) != checksum(body)) return std::optional<JobEnd>();
  // Past the checksum the body is whole, so a wrong field is an error and not a torn write.
  std::optional<json::Value> v = parseExact(body);
  JobEnd e;
  int64_t rc = 0, out = 0, err = 0;
  if (!v || !readInt(*v, "returncode", rc) || !readInt(*v, "ended_ns", e.endedNs) ||
      !readInt(*v, "stdout_bytes", out) || !readInt(*v, "stderr_bytes", err) || !readBool(*v, "cancelled", e.cancelled) ||
      !readBool(*v, "lost", e.lost) || !readBool(*v, "timed_out", e.timedOut)) {
    return Fail(Error::plain("bad end record"));
  }
  e.returncode = static_cast<int>(rc);
  e.stdoutBytes = static_cast<uint64_t>(out);
  e.stderrBytes = static_cast<uint64_t>(err);
  return std::optional<JobEnd>(e);
}

}  // namespace vizidu::jobs
