#include "dispatch/container_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/testing.h"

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
    const char* envFile;
  } cases[] = {{ExecVia::kShell, true, true, "ZELVO_EXEC_A=1\nZELVO_EXEC_B=two\n"},
               {ExecVia::kPlain, false, false, "A=1\nB=two\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held ? "shell" : "plain");
    Result<execrunner::ExecOptions> options = ContainerRunOptions(box, command, c.via);
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(options->HoldInput, c.held);
    EXPECT_EQ(std::find(options->Argv.begin(), options->Argv.end(), "sh") != options->Argv.end(), c.throughShell);
    execrunner::ExecOptions copy = *options;
    options = Fail(Error::plain("gone"));
    ASSERT_TRUE(copy.Descriptor3 && *copy.Descriptor3);
    EXPECT_EQ(fileText(*copy.Descriptor3), c.envFile);
  }
  Result<execrunner::ExecOptions> bare = ContainerRunOptions(box, {{"true"}, {}, {}});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Descriptor3);
  EXPECT_FALSE(ContainerRunOptions(box, {{"true"}, {}, {{"", "v"}}}));
}

const std::string kNoShell =
    "OCI runtime exec failed: exec failed: unable to start container process: exec: \"sh\": executable file not "
    "found in $PATH: unknown\n";

// A docker client of its own on the daemon's PATH for as long as it lives:
// it says how it was called, as the plain run's client.
class FakeDocker {
 public:
  FakeDocker() : oldPath_(::getenv("PATH") ? ::getenv("PATH") : "") {
    {
      std::ofstream(tmp_.file("docker")) << "#!/bin/sh\necho \"plain $*\"\n";
    }
    ::chmod(tmp_.file("docker").c_str(), 0755);
    ::setenv("PATH", (tmp_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeDocker() { ::setenv("PATH", oldPath_.c_str(), 1); }

 private:
  vizidu::testing::TempDir tmp_;
  std::string oldPath_;
};

// A plan through the shell whose client is script, run by sh, in place of
// the docker client; its start token is "tok".
ContainerPlan shellPlan(const std::string& script) {
  ContainerPlan plan{*ContainerName::Make("box"), {{"cmd", "arg"}, {}, {}}, std::nullopt, ShellRun{}};
  ShellRun& shell = std::get<ShellRun>(plan.via);
  shell.client.Argv = {"/bin/sh", "-c", script};
  shell.startToken = "tok";
  return plan;
}

struct Streamed {
  std::string out, err;
};

// The output the client gives as chunks of their own (a pause between
// them), and what the run hands on, captured and streamed: the start line
// never, the engine's words only when they are not its report that there
// is no sh; a run whose shell started is never made again.
TEST(RunContainerPlan, StartLineTakenOutAndARunMadeAgainOnlyWhenTheShellNeverStarted) {
  FakeDocker docker;
  struct Row {
    const char* name;
    std::string script;
    std::string out;  // what reaches the caller on stdout
    std::string err;
    int code;
    bool again;
  };
  const std::vector<Row> rows = {
      {"whole line and output in one", "printf 'tok\\nout\\n'", "out\n", "", 0, false},
      {"line in pieces", "printf to; sleep 0.1; printf 'k'; sleep 0.1; printf '\\nout'", "out", "", 0, false},
      {"line, then stderr", "echo tok; echo e >&2; echo o", "o\n", "e\n", 0, false},
      {"printed report after the line",
       "echo tok; printf '%s' '" + kNoShell + "'; exit 127", kNoShell, "", 127, false},
      {"the engine's report", "printf '%s' '" + kNoShell + "'; exit 127", "plain exec box cmd arg\n", "", 0, true},
      {"the report in pieces", "printf 'OCI runtime'; sleep 0.1; printf '%s' '" + kNoShell.substr(11) + "'; exit 126",
       "plain exec box cmd arg\n", "", 0, true},
      {"the report with stderr", "printf '%s' '" + kNoShell + "'; echo x >&2; exit 127", kNoShell, "x\n", 127,
       false},
      {"other engine words", "echo 'Error response from daemon: paused'; exit 1",
       "Error response from daemon: paused\n", "", 1, false},
      {"nothing at all", "exit 126", "", "", 126, false},
      {"a start line cut short", "printf to; exit 3", "to", "", 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ContainerOutcome captured = RunContainerPlan(shellPlan(row.script), {}, {});
    EXPECT_EQ(captured.result.Stdout, row.out);
    EXPECT_EQ(captured.result.Stderr, row.err);
    EXPECT_EQ(captured.result.ReturnCode, row.code);
    EXPECT_EQ(captured.shellMissing, row.again);

    Streamed got;
    ContainerOutcome streamed =
        RunContainerPlan(shellPlan(row.script), [&got](std::string_view stream, std::string_view chunk) {
          (stream == "stdout" ? got.out : got.err).append(chunk);
        }, {});
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, row.err);
    EXPECT_EQ(streamed.result.Stdout, "");  // nothing kept
    EXPECT_EQ(streamed.result.ReturnCode, row.code);
    EXPECT_EQ(streamed.shellMissing, row.again);
  }
}

// The start line does not count against what is kept of the output.
TEST(RunContainerPlan, KeptOutputIsTheCommandsWholeLimit) {
  ContainerOutcome o = RunContainerPlan(
      shellPlan("echo tok; head -c " + std::to_string(execrunner::kCaptureLimit) + " /dev/zero"), {}, {});
  EXPECT_EQ(o.result.Stdout.size(), execrunner::kCaptureLimit);
  EXPECT_FALSE(o.result.StdoutTruncated);
}

}  // namespace
}  // namespace vizidu::dispatch
