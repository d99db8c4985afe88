/*
 * Reads request members without ever reporting an error: a missing or mistyped member becomes 0 or
 * an empty string, and a number out of range becomes a fixed value that callers can test for.
 */
#include "stream/control.h"

#include <cmath>
#include <limits>

namespace vizidu::stream {

double AsFloat(const json::Value& object, std::string_view name) {
  const json::Value* v = json::Member(object, name);
  if (v == nullptr || !v->is_number()) return 0;
  return v->get<double>();
}

int64_t TruncInt64(double d) {
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // Tested before the cast, because converting an out-of-range double to an integer is undefined
  // behaviour.
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

uint64_t TruncHandle(double d) {
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (!(d >= 1) || d >= kLimit) return 0;  // also catches NaN
  return static_cast<uint64_t>(d);
}

std::string StringMember(const json::Value& object, std::string_view name) {
  const json::Value* v = json::Member(object, name);
  if (v == nullptr || !v->is_string()) return std::string();
  return v->get<std::string>();
}

}  // namespace vizidu::stream
