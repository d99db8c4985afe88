#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::jobs {

// What a job ran, written once when it starts and never changed: enough to
// answer for the job after any restart. Variable names only, never their
// values.
struct JobRecord {
  std::string id;
  std::vector<std::string> command;  // as requested
  std::vector<std::string> argv;     // what the monitor runs
  json::Value report;                // cwd, environments, runtime as an exec result has them
  std::vector<std::string> envNames;
  int64_t startedNs = 0;
};

std::string EncodeRecord(const JobRecord& record);
// A plain error saying what is wrong with a record that cannot be read back.
Result<JobRecord> DecodeRecord(std::string_view text);

// How a job ended. A lost job's monitor went away without recording this;
// the daemon recorded it for it, with returncode -1.
struct JobEnd {
  int returncode = 0;
  bool timedOut = false;
  bool cancelled = false;
  bool lost = false;
  int64_t endedNs = 0;
  uint64_t stdoutBytes = 0;
  uint64_t stderrBytes = 0;
};

// The end file is one block of kEndBlock bytes, written when the job starts
// as "no end yet" and overwritten in place once, so that recording the end
// needs no new space on a full disk. A checksum makes a torn overwrite read
// as the old state: no end.
inline constexpr size_t kEndBlock = 512;
std::string EncodeEndBlock(const std::optional<JobEnd>& end);
// nullopt: no end yet (also for a block torn in the middle of its one
// overwrite); a plain error for a block that is neither.
Result<std::optional<JobEnd>> DecodeEndBlock(std::string_view block);

// Nanoseconds since the epoch, now.
int64_t NowNs();

}  // namespace vizidu::jobs
