/*
 * Checks the environment helpers against literal expectations: merging of entries, the text of
 * JSON values, and parsing of NUL-separated dumps. The value tests go through json::Parse first,
 * so they depend on how it types numbers as well as on EnvValueText.
 */
#include "execrunner/envtext.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing.h"

namespace vizidu::execrunner {
namespace {

// B has no equals sign and =C no key, so both vanish, while D= stays with an empty value.
TEST(MergeEnv, DropsMalformedAndOverrides) {
  std::vector<std::string> got = MergeEnv({"A=1", "A=2", "B", "=C", "D="}, {{"A", "3"}});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A=3", "D="}));
}

TEST(MergeEnv, KeepsValuesWithEqualsAndLaterEntriesWin) {
  std::vector<std::string> got = MergeEnv({"X=a=b", "Y=1", "Y=2"});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"X=a=b", "Y=2"}));
}

// The rows around 999999 and 0.0001 pin both ends of the plain range. The 1000000 row can match
// only if Parse yields a double, since the integer cases print every digit.
TEST(EnvValueText, Table) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"("text")", "text"},
      {"42", "42"},
      {"-42", "-42"},
      {"1.5", "1.5"},
      {"8080", "8080"},
      {"999999", "999999"},
      {"123456.5", "123456.5"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"-0.00001", "-1e-05"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"0", "0"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"([1, "x"])", "[1 x]"},
      {"[]", "[]"},
      {R"([null, [true, 2.5], {"k": "v"}])", "[<nil> [true 2.5] map[k:v]]"},
      {R"({"b": 1, "a": 2})", "map[a:2 b:1]"},
      {"{}", "map[]"},
      {R"({"z": [1], "Z": null})", "map[Z:<nil> z:[1]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<json::Value> v = json::Parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(EnvValueText(*v), c.want);
  }
  EXPECT_EQ(EnvValueText(json::Value(-0.0)), "-0");
  // Built directly rather than parsed, so that the signed integer case is reached.
  EXPECT_EQ(EnvValueText(json::Value(int64_t{-7})), "-7");
}

TEST(EnvValueText, DeepestValuesOnASmallStack) {
  std::string in, want;
  // Each round opens an array and an object, two levels, hence half of kMaxDepth.
  for (size_t i = 0; i < json::kMaxDepth / 2; ++i) {
    in += R"([{"k":)";
    want += "[map[k:";
  }
  in += "null";
  want += "<nil>";
  for (size_t i = 0; i < json::kMaxDepth / 2; ++i) {
    in += "}]";
    want += "]]";
  }
  testing::RunOnStack(256 << 10, [&] {
    Result<json::Value> v = json::Parse(in);
    ASSERT_TRUE(v);
    // Compared as a bool, so a mismatch does not print both long strings.
    EXPECT_TRUE(EnvValueText(*v) == want);
  });
}

TEST(ParseActivatedEnv, KeepsWellFormedPieces) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain C string would end after A=1. The final piece
  // has no NUL after it.
  Result<EnvMap> got = ParseActivatedEnv("A=1\0B=2=3\0\0C\0=x\0PWD=/tmp\0PATH=/bin\0E=\0_=/usr/bin/env\0"
                                         "OLDPWD=/\0SHLVL=1"s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (EnvMap{{"A", "1"}, {"B", "2=3"}, {"E", ""}, {"PATH", "/bin"}}));
}

TEST(ParseActivatedEnv, RequiresPath) {
  using namespace std::string_literals;
  // The last dump holds near misses: a longer key ending in PATH, and PATH without an equals sign.
  for (std::string dump : {"A=1\0B=2=3\0\0C\0=x\0PWD=/tmp\0"s, ""s, "XPATH=/bin\0PATH\0"s}) {
    Result<EnvMap> got = ParseActivatedEnv(dump);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), "RuntimeError");
    EXPECT_EQ(got.error().text(), "activated environment did not provide PATH");
  }
}

}  // namespace
}  // namespace vizidu::execrunner
