/*
 * Runs decodeContent over a table of JSON values and compares the decoded bytes or the error text,
 * then tries the size limit itself. Inputs that break two rules at once pin the order of the
 * checks: invalid Base64, then too long, then not canonical.
 */
#include "host/content.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "host/testing.h"

namespace vizidu::host {
namespace {

TEST(DecodeContent, Cases) {
  const std::string invalid = "host write content_base64 is invalid";
  const std::string notCanonical = "host write content_base64 is not canonical";
  const std::string exceeds = "host write exceeds 16777216 bytes";
  const std::string big = base64::Encode(std::string(kMaxWriteBytes + 1, 'x'));
  struct Case {
    json::Value value;
    std::string want;  // decoded bytes, or the error text after "!"
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVsbA==", "hell"},
      {"aGVsbG8", "!" + invalid},       // padding missing
      {"aGVs=bG8", "!" + invalid},      // padding misplaced
      {"aGVsbG8*", "!" + invalid},      // outside the alphabet
      {"aGVs bG8=", "!" + invalid},     // blanks are not line breaks
      {"aGVs\nbG8=", "!" + notCanonical},
      {"aGVsbG8=\r\n", "!" + notCanonical},
      {"aGVsbG9=", "!" + notCanonical},  // non-zero bits after the data
      {"aGVsbB==", "!" + notCanonical},
      {big, "!" + exceeds},
      {big.substr(0, 8) + "\n" + big.substr(8), "!" + exceeds},  // too long before canonical
      {big + "*", "!" + invalid},                                // invalid before too long
      {5, "!host write content_base64 must be a string"},
      {nullptr, "!host write content_base64 must be a string"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 64 characters, as the oversized texts run to over 22 million.
    SCOPED_TRACE(c.value.is_string() ? c.value.get<std::string>().substr(0, 64) : "(not a string)");
    Result<std::string> got = decodeContent(&c.value);
    if (ExpectOutcome(got, c.want)) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // A null pointer differs from the JSON null in the table: there is no value at all to ask for
  // its type.
  EXPECT_EQ(decodeContent(nullptr).error().text(), "host write content_base64 must be a string");
}

TEST(DecodeContent, ExactlyTheBoundPasses) {
  // The limit is inclusive. 16777216 is 3 * 5592405 + 1, so the canonical check re-encodes a last
  // group of one byte.
  const json::Value text = base64::Encode(std::string(kMaxWriteBytes, '\xff'));
  Result<std::string> got = decodeContent(&text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kMaxWriteBytes);
}

}  // namespace
}  // namespace vizidu::host
