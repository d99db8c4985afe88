#pragma once

#include "base/error.h"
#include "base/json.h"

namespace vizidu::limits {

// The timeout_seconds parameter: a finite number above 0, or exactly -1
// (no limit). Returned unchanged, without rounding or upper bound. Anything
// else, numbers written as text included, fails with the plain error
// "timeout_seconds must be a positive finite number or -1".
Result<double> ValidateExecTimeoutSeconds(const json::Value& value);

}  // namespace vizidu::limits
