/*
 * Runs the validator over a table of accepted values, which must come back equal, and a table of
 * refused ones, which must all give the same plain error.
 */
#include "limits/timeout.h"

#include <gtest/gtest.h>

#include <limits>

namespace vizidu::limits {
namespace {

TEST(ValidateExecTimeoutSeconds, Accepted) {
  // 5e-324 is the smallest positive double, so anything above zero passes; -1 is tried both as a
  // float and as an integer.
  const json::Value cases[] = {5.0, 0.25, -1.0, 1e300, json::Value(int64_t{7}), json::Value(uint64_t{9}),
                               json::Value(int64_t{-1}), 5e-324};
  for (const json::Value& v : cases) {
    SCOPED_TRACE(v.dump());
    Result<double> got = ValidateExecTimeoutSeconds(v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, v.get<double>());
  }
}

TEST(ValidateExecTimeoutSeconds, Refused) {
  // Positive infinity is above 0, so only the isfinite test stops it; -0.0 equals 0 and fails.
  const json::Value cases[] = {0.0, -0.0, -2.0, -0.5, json::Value(int64_t{0}), json::Value(int64_t{-3}),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), "5", true, nullptr,
                               json::Value::array({5}), json::Value::object({{"a", 5}})};
  for (const json::Value& v : cases) {
    SCOPED_TRACE(v.dump());
    Result<double> got = ValidateExecTimeoutSeconds(v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cls(), Error::Class::kPlain);
    EXPECT_EQ(got.error().text(), "timeout_seconds must be a positive finite number or -1");
  }
}

}  // namespace
}  // namespace vizidu::limits
