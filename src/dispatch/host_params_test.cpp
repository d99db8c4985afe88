/*
 * Checks the decoders of host request members, mostly by tables that pair an input with its
 * decoded form or its error text. Some inputs break two rules at once, and the text expected of
 * them pins which check comes first. ExpectOutcome tells a loop whether there is a value left to
 * compare.
 */
#include "dispatch/host_params.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "host/testing.h"

namespace vizidu::dispatch {
namespace {

using host::ExpectOutcome;

// The cases at the edge of int64_t guard the conversion from double. 2^63 is one past the largest
// value and is refused before the cast, while -2^63 as a length does convert and then fails the
// lower bound of 1.
TEST(DecodeRead, NumberRules) {
  const std::string kBadOffset = "host read offset must be a non-negative integer";
  // The limit is written out, not built from host::kMaxReadLength, so changing that constant fails
  // this test.
  const std::string kBadLength = "host read length must be between 1 and 16777216";
  struct Case {
    // A null here is a member present with a JSON null; absent members are tried after the loop.
    json::Value offset, length;
    std::string want;  // "offset length" as decoded, or the error text after "!"
  } cases[] = {
      {4.0, 3.0, "4 3"},
      {json::Value(4), json::Value(3), "4 3"},  // integers built in-process
      {0.0, 16777216.0, "0 16777216"},
      {10.0, 1.0, "10 1"},
      {1099511627776.0, 1.0, "1099511627776 1"},
      {2.5, 1.0, "!" + kBadOffset},
      {-1.0, 1.0, "!" + kBadOffset},
      {"1", 1.0, "!" + kBadOffset},
      {nullptr, 1.0, "!" + kBadOffset},
      {true, 1.0, "!" + kBadOffset},
      {9223372036854775808.0, 1.0, "!" + kBadOffset},  // 2^63
      {1e300, 1.0, "!" + kBadOffset},
      {2.5, 0.0, "!" + kBadOffset},  // offset first
      {0.0, 0.0, "!" + kBadLength},
      {0.0, 16777217.0, "!" + kBadLength},
      {0.0, 1.5, "!" + kBadLength},
      {0.0, "4", "!" + kBadLength},
      {0.0, -9223372036854775808.0, "!" + kBadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Encode(c.offset).value_or("?") + " " + json::Encode(c.length).value_or("?"));
    Result<ReadParams> got = decodeRead(json::Value{{"path", "/x"}, {"offset", c.offset}, {"length", c.length}});
    if (ExpectOutcome(got, c.want)) {
      EXPECT_EQ(got->path, "/x");
      EXPECT_EQ(std::to_string(got->offset) + " " + std::to_string(got->length), c.want);
    }
  }
  // An absent member gets the same text as one of the wrong type.
  EXPECT_EQ(decodeRead(json::Value{{"path", "/x"}, {"length", 1.0}}).error().text(), kBadOffset);
  EXPECT_EQ(decodeRead(json::Value{{"path", "/x"}, {"offset", 0.0}}).error().text(), kBadLength);
  // The path comes first.
  EXPECT_EQ(decodeRead(json::Value{{"path", "x"}, {"offset", -1.0}}).error().text(), "host file path must be absolute");
}

// The non-canonical cases decode without error and fail only in isCanonical. "aGVs\nbG8=" has 9
// characters where its 5 bytes encode to 8. "aGVsbG9=" has the right length, but its last group,
// "lo", encodes back to "bG8=".
TEST(DecodeContent, Cases) {
  const std::string invalid = "host write content_base64 is invalid";
  const std::string notCanonical = "host write content_base64 is not canonical";
  const std::string exceeds = "host write exceeds 16777216 bytes";
  // One byte over the bound. Two cases alter this text so that it breaks a second rule as well,
  // which shows the order of the checks.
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
    // The trace is cut to 64 characters because the oversized texts run to over 22 million.
    SCOPED_TRACE(c.value.is_string() ? c.value.get<std::string>().substr(0, 64) : "(not a string)");
    Result<std::string> got = decodeContent(&c.value);
    if (ExpectOutcome(got, c.want)) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(decodeContent(nullptr).error().text(), "host write content_base64 must be a string");
}

// The bound leaves a remainder of 1 when divided by 3, so the text ends in "==" and the canonical
// check encodes a single last byte again.
TEST(DecodeContent, ExactlyTheBoundPasses) {
  const json::Value text = base64::Encode(std::string(kMaxWriteBytes, '\xff'));
  Result<std::string> got = decodeContent(&text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kMaxWriteBytes);
}

TEST(PrefixPath, RefusesWrongShapes) {
  // The explicit length 3 keeps the NUL and the "b" in the string; from the literal alone it would
  // end at "a".
  for (const json::Value& v : {json::Value(""), json::Value(std::string("a\0b", 3)), json::Value(3), json::Value()}) {
    EXPECT_EQ(prefixPath(&v).error().text(), "write prefix is not a non-empty NUL-free string");
  }
  EXPECT_EQ(prefixPath(nullptr).error().text(), "write prefix is not a non-empty NUL-free string");
  EXPECT_EQ(readString(nullptr, "write capability").error().cls(), Error::Class::kPlain);
  // A well-formed string gets past readString, so this refusal comes from host::CheckWritePrefix
  // and carries an errno.
  const json::Value outside = "/var/tmp/zelvo-vfs-write-poc-a";
  EXPECT_TRUE(prefixPath(&outside).error().isErrno(EROFS));
  const json::Value good = "/tmp/zelvo-vfs-write-poc-a";
  EXPECT_EQ(prefixPath(&good).value_or(""), "/tmp/zelvo-vfs-write-poc-a");
}

TEST(RelativeTargetMember, PathMustBeANonEmptyString) {
  const std::string prefix = "/tmp/zelvo-vfs-write-poc-t";
  const json::Value empty = "";
  EXPECT_EQ(relativeTarget(prefix, &empty).error().text(), "host mutation path is not a non-empty NUL-free string");
  EXPECT_EQ(relativeTarget(prefix, nullptr).error().text(), "host mutation path is not a non-empty NUL-free string");
  // The target holds the full path as well as its components below the prefix, and both are
  // compared.
  const json::Value path = prefix + "/a/b";
  Result<host::Target> got = relativeTarget(prefix, &path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->path, prefix + "/a/b");
  EXPECT_EQ(got->parts, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vizidu::dispatch
