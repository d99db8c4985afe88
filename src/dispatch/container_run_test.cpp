#include "dispatch/container_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace vizidu::dispatch {
namespace {

std::string fileText(const UniqueFd& fd) {
  std::string text(4096, '\0');
  ssize_t got = ::pread(fd.get(), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// The prologue's watcher needs the held input; a plain run must not get it
// (its command could read the input and wait for ever). The env-file lives
// in the options themselves, in every copy.
TEST(ContainerRunOptions, InputHeldExactlyForThePrologueAndTheEnvFileOwned) {
  ContainerName box = *ContainerName::Make("box");
  ContainerCommand command{{"ls"}, "/w", {{"A", "1"}, {"B", "two"}}};
  struct Case {
    ExecVia via;
    bool held;
    bool throughShell;
  } cases[] = {{ExecVia::kShell, true, true}, {ExecVia::kPlain, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held ? "shell" : "plain");
    Result<execrunner::ExecOptions> options = ContainerRunOptions(box, command, c.via);
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(options->HoldInput, c.held);
    EXPECT_EQ(std::find(options->Argv.begin(), options->Argv.end(), "sh") != options->Argv.end(), c.throughShell);
    execrunner::ExecOptions copy = *options;
    options = Fail(Error::plain("gone"));
    ASSERT_TRUE(copy.Descriptor3 && *copy.Descriptor3);
    EXPECT_EQ(fileText(*copy.Descriptor3), "A=1\nB=two\n");
  }
  Result<execrunner::ExecOptions> bare = ContainerRunOptions(box, {{"true"}, {}, {}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Descriptor3);
  EXPECT_FALSE(ContainerRunOptions(box, {{"true"}, {}, {{"", "v"}}}));
}

}  // namespace
}  // namespace vizidu::dispatch
