#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "execrunner/runner.h"

namespace vizidu::dispatch {

// Most bytes of a failed probe's standard output that may stand in for its
// empty standard error.
inline constexpr size_t kProbeStdoutDetailLimit = 4096;

// The detail of a failed activation probe: its standard error when there is
// any, else its standard output when that is short enough to be a message
// (an engine refusing the probe says why there), else "exit code N".
std::string ProbeFailureDetail(const execrunner::ExecResult& r);

// "failed to activate execution environment: DETAIL".
Error ActivationFailure(std::string_view detail);

}  // namespace vizidu::dispatch
