/*
 * Feeds ProbeFailureDetail a table of made-up results that all ended with code 3, and checks which
 * of standard error, standard output or the exit code becomes the detail.
 */
#include "dispatch/activation_probe.h"

#include <gtest/gtest.h>

namespace vizidu::dispatch {
namespace {

TEST(ProbeFailureDetail, StandardErrorElseShortStandardOutputElseTheExitCode) {
  struct Case {
    std::string out, err;
    std::string want;
  };
  // Output of exactly 4096 bytes still counts as a message; one byte more falls back to the exit
  // code.
  const std::string limit(kProbeStdoutDetailLimit, 'x');
  const std::vector<Case> cases = {
      {"out\n", "boom\n", "boom\n"},
      {"refused\n", "", "refused\n"},
      {limit, "", limit},
      {limit + "y", "", "exit code 3"},
      {std::string(1 << 20, 'x'), "", "exit code 3"},
      {"", "", "exit code 3"},
      {std::string(1 << 20, 'x'), "err", "err"},
  };
  for (const Case& c : cases) {
    execrunner::ExecResult r;
    r.ReturnCode = 3;
    r.Stdout = c.out;
    r.Stderr = c.err;
    EXPECT_EQ(ProbeFailureDetail(r), c.want) << c.out.size() << " " << c.err;
  }
}

}  // namespace
}  // namespace vizidu::dispatch
