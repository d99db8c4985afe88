/*
 * Feeds literal JSON requests through ParseSpec and checks the refusals, the values read and the
 * defaults, then uses parsed specs to test sameSpec. The tables pin exact messages and the order
 * of the checks, so a change to either in the parser shows up here. Every case goes through the
 * local Parse helper, which keeps JSON syntax errors apart from refusals by ParseSpec.
 */
#include "envsession/spec.h"

#include <gtest/gtest.h>

namespace vizidu::envsession {
namespace {

// The expectation prints the literal when it is not valid JSON, so a typo in a table is not
// mistaken for a refusal. The literals must therefore be well-formed even where the spec they
// describe is not.
Result<Spec> Parse(const char* params) {
  Result<json::Value> v = json::Parse(params);
  EXPECT_TRUE(v) << params;
  return ParseSpec(*v);
}

// Rows with more than one fault pin the order of the checks: name 5 with wrap [""] reports the
// name, a bad wrap with layers [1] reports wrap, and layers [1] with runtime 1 reports layers. The
// runtime rows show that type is neither trimmed nor case-folded, and that a numeric container
// counts as missing.
TEST(ParseSpec, RefusalsInOrder) {
  struct Case {
    const char* params;
    std::string message;
  } cases[] = {
      {"{}", "env requires object _env"},
      {R"({"_env": null})", "env requires object _env"},
      {R"({"_env": "x"})", "env requires object _env"},
      {R"({"_env": {}})", "env name must be a non-empty string"},
      {R"({"_env": {"name": ""}})", "env name must be a non-empty string"},
      {R"({"_env": {"name": 5, "wrap": [""]}})", "env name must be a non-empty string"},
      {R"({"_env": {"name": "s", "wrap": ["a", ""], "layers": [1]}})", "env wrap must be a non-empty string array"},
      {R"({"_env": {"name": "s", "wrap": [null]}})", "env wrap must be a non-empty string array"},
      {R"({"_env": {"name": "s", "layers": ["a", ""]}})", "env layers must be a non-empty string array"},
      {R"({"_env": {"name": "s", "layers": [["a"]]}})", "env layers must be a non-empty string array"},
      {R"({"_env": {"name": "s", "layers": [1], "runtime": 1}})", "env layers must be a non-empty string array"},
      {R"({"_env": {"name": "s"}})", "env runtime must be an object"},
      {R"({"_env": {"name": "s", "runtime": []}})", "env runtime must be an object"},
      {R"({"_env": {"name": "s", "runtime": {"type": "Docker"}}})", "unsupported env runtime: Docker"},
      {R"({"_env": {"name": "s", "runtime": {"type": "HOST "}}})", "unsupported env runtime: HOST "},
      {R"({"_env": {"name": "s", "runtime": {"type": "docker"}}})", "docker env requires container"},
      {R"({"_env": {"name": "s", "runtime": {"type": "docker", "container": 7}}})", "docker env requires container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Result<Spec> got = Parse(c.params);
    ASSERT_FALSE(got);
    // The class matters as well as the text: these refusals are plain errors, unlike the
    // ValueError that ParseEnvironmentSpec gives for a malformed layer.
    EXPECT_EQ(got.error().cls(), Error::Class::kPlain);
    EXPECT_EQ(got.error().text(), c.message);
  }
}

// Sets each member to a value that differs from its default, so a member the parser skipped could
// not pass unnoticed.
TEST(ParseSpec, ReadsEveryMember) {
  Result<Spec> got = Parse(R"({"_env": {"name": "s", "setup": "echo hi", "wrap": ["nice", "-n", "5"],
      "layers": ["venv:/v", "conda:base"], "env": {"A": 8080, "B": true, "C": [1, "a"], "D": "x"},
      "runtime": {"type": "docker", "container": "c1"}}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "s");
  EXPECT_EQ(got->Setup, "echo hi");
  EXPECT_EQ(got->Wrap, (std::vector<std::string>{"nice", "-n", "5"}));
  EXPECT_EQ(got->Layers, (std::vector<std::string>{"venv:/v", "conda:base"}));
  // Shows how values turn into text: a number and a boolean as written, a string without quotes,
  // and an array as blank-separated elements in brackets.
  EXPECT_EQ(got->Env, (std::map<std::string, std::string>{{"A", "8080"}, {"B", "true"}, {"C", "[1 a]"}, {"D", "x"}}));
  EXPECT_EQ(got->Runtime.Type, "docker");
  EXPECT_EQ(got->Runtime.Container, "c1");
}

// runtime has to be an object in every row, because it is the one member besides name that may not
// be absent or of another type. Inside it, a type that is missing, empty or a number falls back to
// "host".
TEST(ParseSpec, IgnoresOptionalMembersOfOtherTypes) {
  for (const char* params : {
           R"({"_env": {"name": "s", "runtime": {}, "setup": 1, "wrap": "x", "layers": "a", "env": []}})",
           R"({"_env": {"name": "s", "runtime": {"type": "", "container": null}, "layers": []}})",
           R"({"_env": {"name": "s", "runtime": {"type": 5}, "wrap": {}, "env": "A=1"}})",
       }) {
    SCOPED_TRACE(params);
    Result<Spec> got = Parse(params);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Runtime.Type, "host");
    EXPECT_TRUE(got->Setup.empty() && got->Wrap.empty() && got->Layers.empty() && got->Env.empty());
  }
  // A container on a host runtime is not an error and is not dropped.
  Result<Spec> host = Parse(R"({"_env": {"name": "s", "runtime": {"type": "host", "container": "c"}}})");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Runtime.Container, "c");
}

// Each row changes one thing against base, so a field left out of the comparison makes its own row
// fail. Swapped wrap and layers entries prove that list order counts, and the two env rows change
// first a value and then a key.
TEST(SameSpec, EveryFieldCounts) {
  const char* base = R"({"_env": {"name": "s", "setup": "x", "wrap": ["a", "b"], "layers": ["l1", "l2"],
      "env": {"A": "1"}, "runtime": {"type": "host", "container": "c"}}})";
  const char* different[] = {
      R"({"_env": {"name": "t", "setup": "x", "wrap": ["a", "b"], "layers": ["l1", "l2"], "env": {"A": "1"}, "runtime": {"type": "host", "container": "c"}}})",
      R"({"_env": {"name": "s", "setup": "y", "wrap": ["a", "b"], "layers": ["l1", "l2"], "env": {"A": "1"}, "runtime": {"type": "host", "container": "c"}}})",
      R"({"_env": {"name": "s", "setup": "x", "wrap": ["b", "a"], "layers": ["l1", "l2"], "env": {"A": "1"}, "runtime": {"type": "host", "container": "c"}}})",
      R"({"_env": {"name": "s", "setup": "x", "wrap": ["a", "b"], "layers": ["l2", "l1"], "env": {"A": "1"}, "runtime": {"type": "host", "container": "c"}}})",
      R"({"_env": {"name": "s", "setup": "x", "wrap": ["a", "b"], "layers": ["l1", "l2"], "env": {"A": "2"}, "runtime": {"type": "host", "container": "c"}}})",
      R"({"_env": {"name": "s", "setup": "x", "wrap": ["a", "b"], "layers": ["l1", "l2"], "env": {"B": "1"}, "runtime": {"type": "host", "container": "c"}}})",
      R"({"_env": {"name": "s", "setup": "x", "wrap": ["a", "b"], "layers": ["l1", "l2"], "env": {"A": "1"}, "runtime": {"type": "host", "container": "d"}}})",
      R"({"_env": {"name": "s", "setup": "x", "wrap": ["a", "b"], "layers": ["l1", "l2"], "env": {"A": "1"}, "runtime": {"type": "docker", "container": "c"}}})",
  };
  Result<Spec> a = Parse(base);
  ASSERT_TRUE(a);
  // Parsed a second time, so equality is tested between two separate objects and not on one
  // compared with itself.
  Result<Spec> same = Parse(base);
  EXPECT_TRUE(sameSpec(*a, *same));
  for (const char* params : different) {
    SCOPED_TRACE(params);
    Result<Spec> b = Parse(params);
    ASSERT_TRUE(b);
    EXPECT_FALSE(sameSpec(*a, *b));
  }
}

}  // namespace
}  // namespace vizidu::envsession
