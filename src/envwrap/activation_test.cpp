/*
 * Checks the exact argument vectors that WrapActivationProbe builds, including nesting order and
 * quoting, and the path test for conda selectors.
 */
#include "envwrap/activation.h"

#include <gtest/gtest.h>

namespace vizidu::envwrap {
namespace {

using Argv = std::vector<std::string>;

TEST(WrapActivationProbe, NestsFirstSelectorOutermost) {
  Argv probe = {"env", "-0"};
  // The extra slashes must vanish from the activate path, and uv, the second selector, must sit
  // inside the venv shell.
  Argv venvThenUv = WrapActivationProbe(probe, {{"venv", "/opt/venv///"}, {"uv", "/srv/app"}});
  EXPECT_EQ(venvThenUv, (Argv{"sh", "-c", ". /opt/venv/bin/activate && exec \"$@\"", "zelvo-venv", "uv", "run",
                              "--project", "/srv/app", "--", "env", "-0"}));
  Argv condaThenVenv = WrapActivationProbe(probe, {{"conda", "/c"}, {"venv", "/my venv"}});
  // Eleven words: five for conda (bash, -c, script, $0, selector), four for the venv shell and two
  // for the probe.
  ASSERT_EQ(condaThenVenv.size(), 11u);
  EXPECT_EQ((Argv{condaThenVenv[0], condaThenVenv[1], condaThenVenv[3], condaThenVenv[4]}),
            (Argv{"bash", "-c", "zelvo-conda-activate", "/c"}));
  EXPECT_EQ(condaThenVenv[2], kCondaActivateScript);
  // The blank in "/my venv" forces quotes, which the plain path above did not get.
  EXPECT_EQ((Argv(condaThenVenv.begin() + 5, condaThenVenv.end())),
            (Argv{"sh", "-c", ". '/my venv/bin/activate' && exec \"$@\"", "zelvo-venv", "env", "-0"}));
  EXPECT_EQ(WrapActivationProbe(probe, {}), probe);
}

TEST(LooksLikeCondaPrefix, Table) {
  EXPECT_FALSE(LooksLikeCondaPrefix(""));
  EXPECT_FALSE(LooksLikeCondaPrefix("base"));
  EXPECT_TRUE(LooksLikeCondaPrefix("/opt/conda/envs/x"));
  EXPECT_TRUE(LooksLikeCondaPrefix("envs\\x"));
}

}  // namespace
}  // namespace vizidu::envwrap
