/*
 * Checks how control members are read and truncated, mostly at the edges of the integer ranges.
 */
#include "stream/control.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vizidu::stream {
namespace {

// The result for values out of range. -2^63 is itself in range and truncates to the same number.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Control, AsFloatReadsOnlyNumbers) {
  json::Value v = json::Parse(R"({"n":1.9,"s":"64","b":true,"z":null,"a":[1],"o":{}})").value();
  EXPECT_EQ(AsFloat(v, "n"), 1.9);
  // Nothing is converted: the string "64" and true both read as 0, like the absent name.
  for (const char* name : {"s", "b", "z", "a", "o", "missing"}) EXPECT_EQ(AsFloat(v, name), 0) << name;
}

TEST(Control, Truncation) {
  // Each input goes through both functions to show where they differ: -1.9 is -1 as an integer but
  // 0 as a handle, and 2^63 fits only the handle.
  struct Case {
    double in;
    int64_t asInt;
    uint64_t asHandle;
  } cases[] = {
      {1.9, 1, 1},
      {1.5, 1, 1},
      {0.5, 0, 0},
      {-0.5, 0, 0},
      {-1.9, -1, 0},
      {16777216, 16777216, 16777216},
      {9223372036854775807.0, kMin, 9223372036854775808u},  // 2^63: just out of int64 range
      {-9223372036854775808.0, kMin, 0},
      {1e300, kMin, 0},
      {18446744073709551615.0, kMin, 0},  // rounds to 2^64
      {NAN, kMin, 0},
      {INFINITY, kMin, 0},
      {-INFINITY, kMin, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TruncInt64(c.in), c.asInt);
    EXPECT_EQ(TruncHandle(c.in), c.asHandle);
  }
}

TEST(Control, StringMember) {
  json::Value v = json::Parse(R"({"s":"x","n":1,"z":null})").value();
  EXPECT_EQ(StringMember(v, "s"), "x");
  EXPECT_EQ(StringMember(v, "n"), "");
  EXPECT_EQ(StringMember(v, "z"), "");
  EXPECT_EQ(StringMember(v, "missing"), "");
}

}  // namespace
}  // namespace vizidu::stream
