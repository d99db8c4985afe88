#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vizidu::stream {

// A member read as a number: its double value when it is a JSON number,
// else 0 (absent, null, string, boolean, array, object).
double AsFloat(const json::Value& object, std::string_view name);

// Truncation toward zero. A value that is not finite or lies outside the
// signed 64-bit range becomes INT64_MIN, so it fails every positivity test.
int64_t TruncInt64(double d);

// Truncation toward zero to a handle number. Negative and unrepresentable
// values give 0, which no handle ever has.
uint64_t TruncHandle(double d);

// A member read as a string: its text when it is a JSON string, else empty.
std::string StringMember(const json::Value& object, std::string_view name);

}  // namespace vizidu::stream
