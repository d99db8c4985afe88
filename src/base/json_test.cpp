#include "base/json.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace vizidu::json {
namespace {

std::string RoundTrip(std::string_view in, Escape escape = Escape::kPlain) {
  Result<Value> v = Parse(in);
  if (!v) return "error: " + v.error().text();
  Result<std::string> out = Encode(*v, escape);
  return out ? *out : "encode error: " + out.error().text();
}

TEST(Json, ReadAndWriteTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},  // byte order
      {R"({"a":1,"a":2})", R"({"a":2})"},                      // last duplicate wins
      {"7", "7"},
      {"7.0", "7"},
      {"-0.5", "-0.5"},
      {"-0", "-0"},  // the sign of zero survives, as written integer or not
      {"[-0,0,-0.0,-0e3]", "[-0,0,-0,-0]"},
      {"9007199254740993", "9007199254740992"},  // numbers are doubles
      {"12345678901234567890", "12345678901234567000"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"123456789e300", "1.23456789e+308"},
      {R"("<a&b>")", R"("<a&b>")"},
      {R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {R"("\u0001\b\f\n\r\t\"\\/")", R"("\u0001\b\f\n\r\t\"\\/")"},
      {"\"\xff\"", R"("�")"},                         // invalid byte read as U+FFFD
      {"\"a\xe2\x82z\"", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},  // one U+FFFD per bad byte
      {R"("\ud800")", R"("�")"},                      // lone high surrogate
      {R"("\udc00x")", R"("�x")"},                    // lone low surrogate
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},  // a proper pair
      {R"("\ud800\u0041")", R"("�A")"},
      {" [1, true, null, \"x\"] \n", R"([1,true,null,"x"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RoundTrip(c.in), c.want);
  }
}

TEST(Json, SyntaxErrors) {
  for (std::string_view in : {"", "\n", "{", "[1,]", "{} x", "{}{}", "nul", "\"\x01\"", "01", "{'a':1}"}) {
    SCOPED_TRACE(in);
    Result<Value> v = Parse(in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().cls(), Error::Class::kPlain);
    EXPECT_FALSE(v.error().text().empty());
  }
}

// Long plain strings take a shortcut past the parser; they must read exactly
// as nlohmann's own parser reads them, wherever they stand, and a syntax
// error after one must still name its place in the whole text.
TEST(Json, LongStringsReadLikeAnyOther) {
  const std::string a(5000, 'a'), b(70000, 'b'), c = std::string(4096, 'c') + "\\n" + std::string(20, 'c');
  const std::string texts[] = {
      "\"" + a + "\"",
      R"({"k":")" + a + R"(","k":"short"})",
      R"({"k":"short","k":")" + b + R"("})",
      R"(["x",")" + a + R"(",{")" + b + R"(":[")" + a + R"(",")" + c + R"("]},"y"])",
      R"({"id":1,"params":{"content_base64":")" + b + R"(","path":"/tmp/x"}})",
      R"([")" + std::string(4095, 'd') + R"(",")" + std::string(4096, 'e') + R"(",")" + std::string(4097, 'f') + R"("])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, Value::parse(text));
  }
  // Bytes a plain string may not hold keep their usual treatment.
  EXPECT_EQ(*Parse("\"" + a + "\xff" + a + "\""), a + "\xef\xbf\xbd" + a);
  EXPECT_EQ(*Parse("\"" + a + "\\ud800\""), a + "\xef\xbf\xbd");
  EXPECT_FALSE(Parse("\"" + a + "\x01\""));
  for (const std::string& bad : {R"({"k":")" + a + R"(" "x"})", R"([")" + a + R"(",")" + b + R"(",])", "\"" + b}) {
    Result<Value> v = Parse(bad);
    ASSERT_FALSE(v);
    std::string want;
    try {
      Value ignored = Value::parse(bad);
    } catch (const nlohmann::json::parse_error& e) {
      want = e.what();
      want.erase(0, want.find("] ") + 2);
    }
    EXPECT_EQ(v.error().text(), want);
  }
}

// The plain path (no long strings taken out, no vector scan) reads every
// text as the fast one does: the same value or the same error.
TEST(Json, FastAndPlainPathsAgree) {
  const std::string a(5000, 'a'), mixed = std::string(100, 'm') + "\xc3\xa9\\u00e9\xff" + std::string(100, 'm');
  const std::string texts[] = {
      R"({"k":")" + a + R"(","k":"short"})",
      R"([")" + a + R"(",")" + mixed + R"(",")" + a + R"("])",
      R"([")" + a + R"(",")" + a + "\x01" + R"("])",
      R"({"k":")" + a + R"(" "x"})",
      R"([")" + a + R"(",])",
      "\"" + a,
      "\"\\ud800" + a + "\"",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<Value> fast = Parse(text), slow = plain::Parse(text);
    ASSERT_EQ(fast.has_value(), slow.has_value());
    if (fast) {
      EXPECT_EQ(*fast, *slow);
    } else {
      EXPECT_EQ(fast.error().text(), slow.error().text());
    }
  }
}

TEST(Json, ObjectDecoding) {
  EXPECT_EQ(*ParseObject("null"), Value::object());
  EXPECT_EQ(*ParseObject("{}"), Value::object());
  for (std::string_view in : {"[]", "\"x\"", "1", "true"}) {
    Result<Value> v = ParseObject(in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().cls(), Error::Class::kJsonType) << in;
  }
  EXPECT_EQ(ParseObject("{").error().cls(), Error::Class::kPlain);
}

TEST(Json, DepthLimit) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok));
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().cls(), Error::Class::kPlain);
  // Far deeper input must fail cleanly too, not exhaust a stack.
  EXPECT_FALSE(Parse(std::string(1 << 20, '[')));
}

TEST(Json, DeepestValuesWriteBackOnASmallStack) {
  std::string mixed;  // [{"a":[{"a":...}]}] down to the cap
  for (size_t i = 0; i < kMaxDepth / 2; ++i) mixed += R"([{"a":)";
  mixed += "-0";
  for (size_t i = 0; i < kMaxDepth / 2; ++i) mixed += "}]";
  for (const std::string& in :
       {std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'), mixed}) {
    testing::RunOnStack(256 << 10, [&] {
      Result<Value> v = Parse(in);
      ASSERT_TRUE(v);
      Result<std::string> out = Encode(*v);
      ASSERT_TRUE(out);
      EXPECT_TRUE(*out == in);
    });
  }
}

TEST(Json, WriterEscapingModes) {
  Value v = {{"k", "<&>\xff\xe2\x80\xa8"}};
  EXPECT_EQ(*Encode(v, Escape::kPlain), "{\"k\":\"<&>\\ufffd\\u2028\"}");
  EXPECT_EQ(*Encode(v, Escape::kHtml), "{\"k\":\"\\u003c\\u0026\\u003e\\ufffd\\u2028\"}");
}

TEST(Json, IntegersStayExact) {
  Value v = {{"i", int64_t{-9223372036854775807 - 1}}, {"u", uint64_t{18446744073709551615u}}};
  EXPECT_EQ(*Encode(v), R"({"i":-9223372036854775808,"u":18446744073709551615})");
}

TEST(Json, BinaryIsWrittenAsBase64) {
  Value v = {{"a", Value::binary({'h', 'i', '!', 0xff})}, {"b", Value::binary({})}, {"c", 1}};
  EXPECT_EQ(*Encode(v), R"({"a":"aGkh/w==","b":"","c":1})");
}

TEST(Json, NonFiniteNumbersFailToEncode) {
  EXPECT_FALSE(Encode(Value(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(Encode(Value::array({std::numeric_limits<double>::infinity()})));
}

}  // namespace
}  // namespace vizidu::json
