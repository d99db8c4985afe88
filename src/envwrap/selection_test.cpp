/*
 * Table tests for the readers of runtime and environment selections. Each table mixes accepted and
 * refused input and pins the exact error text, with the error class or kind where callers can tell
 * them apart. Inputs are JSON literals or raw strings, and results are compared as whole values or
 * in their JSON form.
 */
#include "envwrap/selection.h"

#include <gtest/gtest.h>

namespace vizidu::envwrap {
namespace {

// An empty want marks a refusal. The accepted rows cover case folding, blanks on both sides of the
// colon, a second colon inside the value and a value that is blank after trimming. The Unicode row
// has an ideographic space in front, a no-break space after the colon and a line separator at the
// end, so both trimming directions meet multi-byte characters.
TEST(ParseEnvironmentSpec, Table) {
  struct Case {
    std::string text;
    std::optional<EnvSpec> want;
  } cases[] = {
      {"conda:base", EnvSpec{"conda", "base"}},
      {" VENV :/opt/v ", EnvSpec{"venv", "/opt/v"}},
      {"uv:/srv/app:x", EnvSpec{"uv", "/srv/app:x"}},
      {"\xe3\x80\x80" "Conda\t:\xc2\xa0" "base\xe2\x80\xa8", EnvSpec{"conda", "base"}},  // Unicode blanks
      {"conda:   ", EnvSpec{"conda", ""}},
      {"conda", std::nullopt},
      {":base", std::nullopt},
      {"conda:", std::nullopt},
      {"pip:x", std::nullopt},
      {" :x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<EnvSpec> got = ParseEnvironmentSpec(c.text);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The kind is checked too, since this parser fails with a ValueError and not with a plain
      // error.
      EXPECT_EQ(got.error().kind(), "ValueError");
      EXPECT_EQ(got.error().text(), "invalid environment spec");
    }
  }
}

// want does double duty, so a row that succeeds where an error was expected fails on the text
// comparison. The host row with a container shows that the container is dropped. Type is
// case-sensitive, and a type that is not a string counts as absent.
TEST(RuntimeSpecFromParams, Table) {
  struct Case {
    std::string params;
    std::string want;  // JSON form, or the error text
  } cases[] = {
      {R"({})", R"({"type":"host"})"},
      {R"({"_runtime":null})", R"({"type":"host"})"},
      {R"({"_runtime":{}})", R"({"type":"host"})"},
      {R"({"_runtime":{"type":""}})", R"({"type":"host"})"},
      {R"({"_runtime":{"type":3}})", R"({"type":"host"})"},
      {R"({"_runtime":{"type":"host","container":"c"}})", R"({"type":"host"})"},
      {R"({"_runtime":{"type":"docker","container":"c1"}})", R"({"container":"c1","type":"docker"})"},
      {R"({"_runtime":{"type":"Docker","container":"c"}})", "unsupported runtime: Docker"},
      {R"({"_runtime":{"type":"docker"}})", "docker runtime requires a container name"},
      {R"({"_runtime":{"type":"docker","container":""}})", "docker runtime requires a container name"},
      {R"({"_runtime":{"type":"docker","container":5}})", "docker runtime requires a container name"},
      {R"({"_runtime":"docker"})", "runtime must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Result<RuntimeSpec> got = runtimeSpecFromParams(*json::Parse(c.params));
    if (got) {
      // Compared as encoded text, so the expected strings list "container" before "type".
      EXPECT_EQ(*json::Encode(got->ToJson()), c.want);
    } else {
      EXPECT_EQ(got.error().text(), c.want);
      EXPECT_EQ(got.error().cls(), Error::Class::kPlain);
    }
  }
}

// An empty error marks success, and count is looked at only then. The last two rows start with a
// valid entry to show that a later bad one discards the whole result.
TEST(Environments, Table) {
  struct Case {
    std::string params;
    size_t count;
    std::string error;
  } cases[] = {
      {R"({})", 0, ""},
      {R"({"_environments":"conda:base"})", 0, ""},
      {R"({"_environments":[]})", 0, ""},
      {R"({"_environments":["conda:base","venv:/v"]})", 2, ""},
      {R"({"_environments":["conda:base",7]})", 0, "environments must be a string array"},
      {R"({"_environments":["conda:base","pip:x"]})", 0, "invalid environment spec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Result<std::vector<EnvSpec>> got = environments(*json::Parse(c.params));
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Order is kept: the second layer must come out at index 1.
  Result<std::vector<EnvSpec>> layers = envSpecLayers({"venv:/a", "conda:b"});
  ASSERT_TRUE(layers);
  EXPECT_EQ((*layers)[1], (EnvSpec{"conda", "b"}));
}

}  // namespace
}  // namespace vizidu::envwrap
