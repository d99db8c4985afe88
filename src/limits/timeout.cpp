/*
 * Converts a JSON number of whichever stored kind to double, then applies one range check to it.
 */
#include "limits/timeout.h"

#include <cmath>

namespace vizidu::limits {

Result<double> ValidateExecTimeoutSeconds(const json::Value& value) {
  // Stays 0 for a value that is no number, and the check below refuses 0: "5" and true end there.
  double seconds = 0;
  switch (value.type()) {
    case json::Value::value_t::number_float:
      seconds = value.get<double>();
      break;
    case json::Value::value_t::number_integer:
      seconds = static_cast<double>(value.get<int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      seconds = static_cast<double>(value.get<uint64_t>());
      break;
    default:
      break;
  }
  if (std::isfinite(seconds) && (seconds > 0 || seconds == -1)) return seconds;
  return Fail(Error::plain("timeout_seconds must be a positive finite number or -1"));
}

}  // namespace vizidu::limits
