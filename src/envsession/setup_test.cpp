/*
 * Runs real scripts through runSetup and checks what a caller gets back: the wrapped error for a
 * bad exit or a signal, which PATH finds the shell, and how each output stream is capped.
 */
#include "envsession/setup.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace vizidu::envsession {
namespace {

Spec WithSetup(std::string script) {
  Spec spec;
  spec.Name = "s1";
  spec.Setup = std::move(script);
  return spec;
}

// The "false; echo never" case relies on sh -e: without it echo would run and the script would
// exit 0. $$ is the shell's own pid, so the kill cases end the shell itself.
TEST(RunSetup, FailuresNameTheCause) {
  struct Case {
    std::string script;
    std::string cause;
  } cases[] = {
      {"exit 3", "exit status 3"},
      {"false; echo never", "exit status 1"},
      {"kill -9 $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<SetupOutput> got = runSetup(WithSetup(c.script));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cls(), Error::Class::kWrap);
    EXPECT_EQ(got.error().text(), "env setup failed for s1: " + c.cause);
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->text(), c.cause);
  }
}

TEST(RunSetup, ShellComesFromTheDaemonsPath) {
  // A session PATH without a shell does not matter; the daemon's does.
  Spec spec = WithSetup("echo \"$GREETING\"");
  spec.Env = {{"PATH", "/nonexistent"}, {"GREETING", "hi there"}};
  Result<SetupOutput> got = runSetup(spec);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Stdout, "hi there\n");

  // Copied before setenv replaces the value, and put back before the assertions, because a failing
  // ASSERT leaves the test at once.
  std::string saved = ::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  got = runSetup(WithSetup("true"));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "env setup failed for s1: exec: \"sh\": executable file not found in $PATH");
}

TEST(RunSetup, OutputIsCappedPerStream) {
  // One byte over the 4194304-byte cap, on standard output alone; the CR LF on standard error
  // comes back as a plain newline.
  Result<SetupOutput> got = runSetup(WithSetup("head -c 4194305 /dev/zero; printf 'e\\r\\n' >&2"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Stdout.size(), 4194304u);
  EXPECT_TRUE(got->StdoutTruncated);
  EXPECT_EQ(got->Stderr, "e\n");
  EXPECT_FALSE(got->StderrTruncated);
}

}  // namespace
}  // namespace vizidu::envsession
