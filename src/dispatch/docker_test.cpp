#include "dispatch/docker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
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
    Result<DockerEnv> env = DockerRunEnv({{c.name, c.value}}, ExecVia::kPlain);
    Result<DockerEnv> shell = DockerRunEnv({{c.name, c.value}});
    EXPECT_EQ(bool(shell), bool(env));  // refused one way, refused the other
    if (std::string_view(c.channel) == "refused") {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().kind(), "ValueError");
      EXPECT_EQ(env.error().text(), shell.error().text());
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
    std::vector<std::string> argv = DockerExecArgv(*ContainerName::Make("box"), *shell, {"true"});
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
  std::vector<std::string> argv =
      DockerExecArgv(*ContainerName::Make("box"), *env, {"ls", "-l"}, "/w", "0123abcd", "zelvo-run-77");
  ASSERT_EQ(argv.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 10),
            (std::vector<std::string>{"docker", "exec", "-i", "--workdir", "/w", "--env-file", "/dev/fd/3", "--env",
                                      "ZELVO_EXEC_M", "box"}));
  EXPECT_EQ(argv[10], "sh");
  EXPECT_EQ(argv[11], "-c");
  // The token first of all, then the mark and the wait for the go-ahead.
  EXPECT_TRUE(argv[12].starts_with("echo 0123abcd; : zelvo-run-77; read -r ZELVO_LINE || exit 0; ")) << argv[12];
  EXPECT_NE(argv[12].find("r A ZELVO_EXEC_A; r M ZELVO_EXEC_M; unset -v PWD SHLVL;"), std::string::npos) << argv[12];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()),
            (std::vector<std::string>{"zelvo-exec", "ls", "-l"}));
  // Without a shell: no -i, no prologue, the names as given, the command
  // right after the name.
  env = DockerRunEnv({{"A", "1"}, {"M", "x\ny"}}, ExecVia::kPlain);
  ASSERT_TRUE(env);
  EXPECT_EQ(DockerPlainExecArgv(*ContainerName::Make("box"), *env, {"ls", "-l"}, "/w"),
            (std::vector<std::string>{"docker", "exec", "--workdir", "/w", "--env-file", "/dev/fd/3", "--env", "M",
                                      "box", "ls", "-l"}));
}

// The user is the engine's to resolve: one option of both vectors, its
// value a word of its own even where it looks like an option.
TEST(DockerExecArgv, UserIsAnOptionOfBothVectors) {
  Result<DockerEnv> env = DockerRunEnv({});
  ASSERT_TRUE(env);
  ContainerName box = *ContainerName::Make("box");
  std::vector<std::string> argv = DockerExecArgv(box, *env, {"id"}, "/w", {}, {}, "-x");
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
            (std::vector<std::string>{"docker", "exec", "-i", "--user", "-x", "--workdir", "/w", "box"}));
  EXPECT_EQ(DockerPlainExecArgv(box, *env, {"id"}, {}, "app"),
            (std::vector<std::string>{"docker", "exec", "--user", "app", "box", "id"}));
}

// Through the shell every name it could assign travels under a stand-in
// that no variable of the run has, each once; the few bash hands on as
// given, and names no shell can assign, go as they are; without a shell
// all go as they are.
TEST(DockerRunEnv, ShellNamesTravelUnderStandIns) {
  Result<DockerEnv> env = DockerRunEnv({{"PWD", "/x"},
                                        {"ZELVO_EXEC_PWD", "mine"},
                                        {"SHLVL", "a\nb"},
                                        {"X", "1"},
                                        {"ZELVO_EXEC_X", "2"},
                                        {"X_", "3"},
                                        {"X", "4"},
                                        {"UID", "5"},
                                        {"A B", "6"},
                                        {"1X", "7"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envFile,
            "ZELVO_EXEC_PWD_=/x\nZELVO_EXEC_ZELVO_EXEC_PWD=mine\nZELVO_EXEC_X_=1\nZELVO_EXEC_ZELVO_EXEC_X=2\n"
            "ZELVO_EXEC_X__=3\nZELVO_EXEC_X_=4\nUID=5\n1X=7\n");
  EXPECT_EQ(env->passed, (std::vector<std::string>{"ZELVO_EXEC_SHLVL", "A B"}));
  EXPECT_EQ(env->restored, (std::vector<std::pair<std::string, std::string>>{{"PWD", "ZELVO_EXEC_PWD_"},
                                                                            {"ZELVO_EXEC_PWD", "ZELVO_EXEC_ZELVO_EXEC_PWD"},
                                                                            {"SHLVL", "ZELVO_EXEC_SHLVL"},
                                                                            {"X", "ZELVO_EXEC_X_"},
                                                                            {"ZELVO_EXEC_X", "ZELVO_EXEC_ZELVO_EXEC_X"},
                                                                            {"X_", "ZELVO_EXEC_X__"}}));
  env = DockerRunEnv({{"PWD", "/x"}}, ExecVia::kPlain);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->envFile, "PWD=/x\n");
  EXPECT_TRUE(env->restored.empty());
  // A name the child's environment has no place for.
  env = DockerRunEnv({{"", "v"}});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().kind(), "ValueError");
}

// The shells a container may have as sh, those of them this machine has.
std::vector<std::vector<std::string>> shells() {
  std::vector<std::vector<std::string>> out;
  for (std::vector<std::string> shell :
       {std::vector<std::string>{"/usr/bin/dash"}, {"/usr/bin/bash"}, {"/usr/bin/busybox", "sh"}}) {
    if (::access(shell[0].c_str(), X_OK) == 0) out.push_back(shell);
  }
  return out;
}

// The command through the prologue as DockerExecArgv builds it, under the
// given shell in place of the container's sh, started as the engine starts
// it: the container's own environment (containerEnv) with the run's
// variables laid over it as the env-file and the client's environment
// carry them.
execrunner::ExecResult runPrologue(const std::vector<std::string>& shell,
                                   const std::vector<std::pair<std::string, std::string>>& vars,
                                   const std::vector<std::string>& command, const std::vector<std::string>& containerEnv,
                                   std::string_view token = {}) {
  Result<DockerEnv> env = DockerRunEnv(vars);
  EXPECT_TRUE(env);
  if (!env) return {};
  execrunner::ExecOptions run;
  run.Env = containerEnv;
  std::istringstream lines(env->envFile);
  for (std::string line; std::getline(lines, line);) run.Env.push_back(line);
  run.Env.insert(run.Env.end(), env->clientEnv.begin(), env->clientEnv.end());
  std::vector<std::string> argv = DockerExecArgv(*ContainerName::Make("box"), *env, command, {}, token);
  run.Argv = shell;
  auto sh = std::find(argv.begin(), argv.end(), "box") + 1;  // the shell instead of the container's sh
  run.Argv.insert(run.Argv.end(), sh + 1, argv.end());
  run.HoldInput = true;
  run.Timeout = std::chrono::seconds(60);
  return execrunner::ExecuteBounded(run);
}

// The prologue under each shell: its token alone first, a first word
// starting with "-" as a program, the command's exit status.
TEST(DockerExecArgv, PrologueRunsTheCommandItselfUnderEveryShell) {
  vizidu::testing::TempDir tmp;
  {
    std::ofstream(tmp.file("-lead")) << "#!/bin/sh\necho \"lead $*\"\n";
  }
  ASSERT_EQ(::chmod(tmp.file("-lead").c_str(), 0755), 0);
  struct Row {
    std::vector<std::string> command;
    std::string want;
    int code;
  };
  const std::vector<Row> rows = {
      {{"-lead", "a"}, "tok\nlead a\n", 0},
      {{"--"}, "tok\n", 127},
      {{"sh", "-c", "exit 7"}, "tok\n", 7},
      {{"echo", "$x", "*"}, "tok\n$x *\n", 0},
  };
  for (const std::vector<std::string>& shell : shells()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(shell[0] + " " + row.command[0]);
      execrunner::ExecResult r = runPrologue(shell, {}, row.command, {"PATH=" + tmp.path() + ":/usr/bin:/bin"}, "tok");
      EXPECT_EQ(r.Stdout, row.want);
      EXPECT_EQ(r.ReturnCode, row.code) << r.Stderr;
    }
  }
}

// What `env -0` prints, as a map.
std::map<std::string, std::string> envDump(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string entry; std::getline(in, entry, '\0');) {
    size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return out;
}

// Every variable of the run reaches the command as the engine alone would
// give it, whatever its name: the prologue's own words, names the shells set
// or read as they start, stand-ins' own names, and values the shell could
// misread. What no shell can do is listed: bash will not let go of a few of
// its own names, dash and busybox sh drop names they cannot assign.
TEST(DockerExecArgv, EveryVariableReachesTheCommandAsGivenUnderEveryShell) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name :
       {"x", "w", "s", "m", "n", "k", "d", "p", "l", "r", "IFS", "PPID", "LINENO", "PS1", "PS2", "PS4", "ENV",
        "PWD", "SHLVL", "OLDPWD", "_", "RANDOM", "SECONDS", "HOME", "CDPATH", "ZELVO_EXEC_PWD", "ZELVO_LINE", "UID",
        "EUID", "SHELLOPTS", "BASHOPTS", "BASH_ENV", "BASH_ARGV0", "BASH_VERSION", "BASH_VERSINFO", "BASHPID",
        "FUNCNAME", "GROUPS", "PIPESTATUS", "POSIXLY_CORRECT", "HISTFILE", "command", "eval", "export", "unset"}) {
    vars.emplace_back(name, std::string("v") + name);
  }
  vars.insert(vars.end(), {{"OPTIND", "3"},
                           {"PATH", "/usr/bin:/bin:/opt/run"},
                           {"Q", "a 'b' \"c\" $x `d` \\ *"},
                           {"EMPTY", ""},
                           {"LINES2", "one\ntwo"},
                           {"A B", "1"},
                           {"1X", "2"}});
  const std::vector<std::string> container = {"PATH=/usr/bin:/bin", "HOME=/root", "HOSTNAME=box"};
  std::map<std::string, std::string> want = envDump("HOSTNAME=box");
  for (const auto& [k, v] : vars) want[k] = v;
  for (const std::vector<std::string>& shell : shells()) {
    SCOPED_TRACE(shell[0]);
    execrunner::ExecResult r = runPrologue(shell, vars, {"env", "-0"}, container);
    ASSERT_EQ(r.ReturnCode, 0) << r.Stderr;
    std::map<std::string, std::string> expected = want;
    if (shell[0].ends_with("bash")) {
      for (const char* held : {"PPID", "SHELLOPTS", "BASHOPTS", "BASH_VERSINFO", "_"}) expected.erase(held);
    } else {
      for (const char* unassignable : {"A B", "1X"}) expected.erase(unassignable);
    }
    EXPECT_EQ(envDump(r.Stdout), expected);
  }
  // What the run does not set, the command does not get from the shell.
  for (const std::vector<std::string>& shell : shells()) {
    SCOPED_TRACE(shell[0]);
    execrunner::ExecResult r = runPrologue(shell, {}, {"env", "-0"}, container);
    EXPECT_EQ(envDump(r.Stdout), envDump(std::string("PATH=/usr/bin:/bin\0HOME=/root\0HOSTNAME=box", 42)));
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
