/*
 * Pins the exact text of audit lines: the order of members, a name set twice, the digest form of
 * an oversized member, and the flags of a job's end, which appear only when set.
 */
#include "audit/line.h"

#include <gtest/gtest.h>

namespace vizidu::audit {
namespace {

TEST(Line, MembersInByteOrderAndOversizedOnesByDigest) {
  Line line;
  line.Set("method", "exec");
  line.Set("id", 7);
  line.SetText("peer", "{\"uid\":0}");
  line.Set("duration_ns", int64_t{1234567890123});
  line.Set("id", "again");  // the later value wins
  EXPECT_EQ(line.Text(), "{\"duration_ns\":1234567890123,\"id\":\"again\",\"method\":\"exec\",\"peer\":{\"uid\":0}}\n");

  Line big;
  // The array's text is 16384 letters, two quotes and two brackets, 16388 bytes in all and so four
  // over the limit.
  big.Set("command", json::Value::array({std::string(kMemberLimit, 'a')}));
  const std::string text = big.Text();
  EXPECT_EQ(text.substr(0, 32), "{\"command\":{\"bytes\":16388,\"sha25");
  // The 64 is the length of a SHA-256 digest in hex.
  EXPECT_EQ(text.size(), std::string("{\"command\":{\"bytes\":16388,\"sha256\":\"\"}}\n").size() + 64);
}

TEST(Line, JobEnd) {
  JobEnd timedOut;
  timedOut.JobId = "j1";
  timedOut.StartedNs = 5;
  timedOut.DurationNs = 6;
  timedOut.ReturnCode = 124;
  timedOut.TimedOut = true;
  EXPECT_EQ(JobEndLine(timedOut),
            "{\"duration_ns\":6,\"event\":\"job.end\",\"job_id\":\"j1\",\"returncode\":124,\"time_ns\":5,"
            "\"timed_out\":true}\n");
  // Times left at 0 are still written, unlike flags left false.
  JobEnd lost;
  lost.JobId = "j2";
  lost.ReturnCode = -1;
  lost.Lost = true;
  EXPECT_EQ(JobEndLine(lost),
            "{\"duration_ns\":0,\"event\":\"job.end\",\"job_id\":\"j2\",\"lost\":true,\"returncode\":-1,"
            "\"time_ns\":0}\n");
}

}  // namespace
}  // namespace vizidu::audit
