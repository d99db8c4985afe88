#include "dispatch/docker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "execrunner/runner.h"

namespace vizidu::dispatch {
namespace {

TEST(DockerRunEnv, ValuesGoToTheEnvFileOrTheClientsEnvironmentNeverTheArguments) {
  struct Case {
    std::string name, value;
    const char* channel;  // "file", "client" or "refused"
  };
  const std::vector<Case> cases = {
      {"A", "1", "file"},
      {"PATH", "/opt/venv/bin:/usr/bin", "file"},  // read by the client: never in its environment
      {"EMPTY", "", "file"},
      {"EQ", "a=b", "file"},
      {"CR", "a\rb", "file"},
      {"MULTI", "a\nb", "client"},
      {"TRAILING_CR", "a\r", "client"},
      {"BAD_UTF8", "a\xff", "client"},
      {"LONG", std::string(70000, 'x'), "client"},
      {"#HASH", "1", "client"},
      {"A B", "1", "client"},
      {"\xc3\xa9t\xc3\xa9", "1", "client"},
      {"HOME", "a\nb", "refused"},
      {"DOCKER_HOST", "a\nb", "refused"},
      {"LD_PRELOAD", "x\xff", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DockerEnv> env = DockerRunEnv({{c.name, c.value}});
    if (std::string_view(c.channel) == "refused") {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().kind(), "ValueError");
      continue;
    }
    ASSERT_TRUE(env);
    if (std::string_view(c.channel) == "file") {
      EXPECT_EQ(env->envFile, c.name + "=" + c.value + "\n");
      EXPECT_TRUE(env->passed.empty());
    } else {
      EXPECT_EQ(env->envFile, "");
      EXPECT_EQ(env->passed, std::vector<std::string>{c.name});
      EXPECT_EQ(env->clientEnv, std::vector<std::string>{c.name + "=" + c.value});
    }
    std::vector<std::string> argv = DockerExecArgv(*ContainerName::Make("box"), *env, {"true"});
    for (size_t i = 0; i < argv.size(); ++i) {
      if (!c.value.empty() && argv[i - (i > 0)] != "-c") {  // the prologue is fixed text
        EXPECT_EQ(argv[i].find(c.value), std::string::npos) << argv[i];
      }
    }
  }
}

TEST(ContainerMissing, OnlyWhenTheEngineSaysThereIsNoSuchContainer) {
  struct Case {
    const char* text;
    bool missing;
  } cases[] = {
      {"Error: No such container: box\n", true},
      {"Error response from daemon: no such container: box\n", true},
      {"Error: No such object: box\n", true},
      {"docker container not found: box", true},
      {"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n", false},
      {"docker inspect of container box did not answer within 30 seconds", false},
      {"docker command not found on node host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(containerMissing(Error::plain(c.text)), c.missing);
  }
}

TEST(DockerExecArgv, OptionsThenNameThenPrologueThenCommand) {
  Result<DockerEnv> env = DockerRunEnv({{"A", "1"}, {"M", "x\ny"}});
  ASSERT_TRUE(env);
  std::vector<std::string> argv = DockerExecArgv(*ContainerName::Make("box"), *env, {"ls", "-l"}, "/w");
  ASSERT_EQ(argv.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 10),
            (std::vector<std::string>{"docker", "exec", "-i", "--workdir", "/w", "--env-file", "/dev/fd/3", "--env",
                                      "M", "box"}));
  EXPECT_EQ(argv[10], "sh");
  EXPECT_EQ(argv[11], "-c");
  EXPECT_NE(argv[12].find("unset PWD SHLVL;"), std::string::npos) << argv[12];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()),
            (std::vector<std::string>{"zelvo-exec", "ls", "-l"}));
  // Without a shell: no -i, no prologue, the command right after the name.
  EXPECT_EQ(DockerPlainExecArgv(*ContainerName::Make("box"), *env, {"ls", "-l"}, "/w"),
            (std::vector<std::string>{"docker", "exec", "--workdir", "/w", "--env-file", "/dev/fd/3", "--env", "M",
                                      "box", "ls", "-l"}));
}

// PWD and SHLVL travel under stand-in names through the shell, never one of
// the run's own, and as they are without it.
TEST(DockerRunEnv, ShellRewrittenVariablesTravelUnderStandIns) {
  Result<DockerEnv> env = DockerRunEnv({{"PWD", "/x"}, {"ZELVO_EXEC_PWD", "mine"}, {"SHLVL", "a\nb"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envFile, "ZELVO_EXEC_PWD_=/x\nZELVO_EXEC_PWD=mine\n");
  EXPECT_EQ(env->passed, std::vector<std::string>{"ZELVO_EXEC_SHLVL"});
  EXPECT_EQ(env->restored, (std::vector<std::pair<std::string, std::string>>{{"PWD", "ZELVO_EXEC_PWD_"},
                                                                            {"SHLVL", "ZELVO_EXEC_SHLVL"}}));
  env = DockerRunEnv({{"PWD", "/x"}}, ExecVia::kPlain);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envFile, "PWD=/x\n");
  EXPECT_TRUE(env->restored.empty());
  // A name the child's environment has no place for.
  env = DockerRunEnv({{"", "v"}});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), "ValueError");
}

// The command through the prologue as DockerExecArgv builds it, under the
// given shell in place of the container's sh, the run's variables handed
// over as the engine would, PATH leading to dir.
execrunner::ExecResult runPrologue(const std::vector<std::string>& shell,
                                   const std::vector<std::pair<std::string, std::string>>& vars,
                                   const std::vector<std::string>& command, const std::string& dir) {
  Result<DockerEnv> env = DockerRunEnv(vars);
  EXPECT_TRUE(env);
  if (!env) return {};
  execrunner::ExecOptions run;
  std::istringstream lines(env->envFile);
  for (std::string line; std::getline(lines, line);) run.Env.push_back(line);
  run.Env.insert(run.Env.end(), env->clientEnv.begin(), env->clientEnv.end());
  run.Env.push_back("PATH=" + dir + ":/usr/bin:/bin");
  std::vector<std::string> argv = DockerExecArgv(*ContainerName::Make("box"), *env, command);
  run.Argv = shell;
  auto sh = std::find(argv.begin(), argv.end(), "box") + 1;  // the shell instead of the container's sh
  run.Argv.insert(run.Argv.end(), sh + 1, argv.end());
  run.HoldInput = true;
  run.Timeout = std::chrono::seconds(60);
  return execrunner::ExecuteBounded(run);
}

// The prologue under each shell a container may have as sh: the run's PWD
// and SHLVL exactly as given or unset, a first word starting with "-" as a
// program, the command's exit status.
TEST(DockerExecArgv, PrologueHandsTheCommandExactlyTheRunUnderEveryShell) {
  vizidu::testing::TempDir tmp;
  {
    std::ofstream(tmp.file("-lead")) << "#!/bin/sh\necho \"lead $*\"\n";
  }
  ASSERT_EQ(::chmod(tmp.file("-lead").c_str(), 0755), 0);
  struct Row {
    std::vector<std::pair<std::string, std::string>> vars;
    std::vector<std::string> command;
    std::string want;  // stdout, of env only the PWD, SHLVL and ZELVO_ lines
    int code;
  };
  const std::vector<Row> rows = {
      {{}, {"env"}, "", 0},
      {{{"PWD", "/nonexistent"}, {"SHLVL", "5"}}, {"env"}, "PWD=/nonexistent\nSHLVL=5\n", 0},
      {{{"SHLVL", "0"}}, {"env"}, "SHLVL=0\n", 0},
      {{{"ZELVO_EXEC_PWD", "mine"}, {"PWD", "/"}}, {"env"}, "PWD=/\nZELVO_EXEC_PWD=mine\n", 0},
      {{}, {"-lead", "a"}, "lead a\n", 0},
      {{}, {"--"}, "", 127},
      {{}, {"sh", "-c", "exit 7"}, "", 7},
  };
  for (std::vector<std::string> shell :
       {std::vector<std::string>{"/usr/bin/dash"}, {"/usr/bin/bash"}, {"/usr/bin/busybox", "sh"}}) {
    if (::access(shell[0].c_str(), X_OK) != 0) continue;
    for (const Row& row : rows) {
      SCOPED_TRACE(shell[0] + " " + row.command[0]);
      execrunner::ExecResult r = runPrologue(shell, row.vars, row.command, tmp.path());
      std::vector<std::string> kept;  // in name order
      std::istringstream out(r.Stdout);
      for (std::string line; std::getline(out, line);) {
        bool envLine = line.starts_with("PWD=") || line.starts_with("SHLVL=") || line.starts_with("ZELVO_");
        if (envLine || row.command[0] != "env") kept.push_back(line + "\n");
      }
      std::sort(kept.begin(), kept.end());
      std::string got;
      for (const std::string& line : kept) got += line;
      EXPECT_EQ(got, row.want);
      EXPECT_EQ(r.ReturnCode, row.code) << r.Stderr;
    }
  }
}

TEST(ShellMissing, OnlyTheEnginesOneLineReport) {
  const std::string report =
      "OCI runtime exec failed: exec failed: unable to start container process: exec: \"sh\": executable file not "
      "found in $PATH: unknown\n";
  EXPECT_TRUE(ShellMissing(126, report, ""));
  EXPECT_TRUE(ShellMissing(127, report, ""));
  EXPECT_FALSE(ShellMissing(1, report, ""));
  EXPECT_FALSE(ShellMissing(126, report, "x"));
  EXPECT_FALSE(ShellMissing(126, "out\n" + report, ""));
  EXPECT_FALSE(ShellMissing(126, report + "more\n", ""));
  EXPECT_FALSE(ShellMissing(126, "OCI runtime exec failed: exec: \"bash\": executable file not found\n", ""));
  // Held back while it may still become the report, not a moment longer.
  for (size_t n = 0; n <= report.size(); ++n) EXPECT_TRUE(MayBeShellMissing(report.substr(0, n))) << n;
  EXPECT_FALSE(MayBeShellMissing("OCI x"));
  EXPECT_FALSE(MayBeShellMissing("hello"));
  EXPECT_FALSE(MayBeShellMissing(report + "x"));
}

}  // namespace
}  // namespace vizidu::dispatch
