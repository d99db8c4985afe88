#include "dispatch/docker.h"

#include <gtest/gtest.h>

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
    for (const std::string& a : argv) {
      if (!c.value.empty()) {
        EXPECT_EQ(a.find(c.value), std::string::npos) << a;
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
  EXPECT_TRUE(argv[12].starts_with("unset PWD SHLVL; "));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 13, argv.end()),
            (std::vector<std::string>{"zelvo-exec", "ls", "-l"}));
  // A variable the run sets itself is left alone.
  env = DockerRunEnv({{"PWD", "/x"}});
  argv = DockerExecArgv(*ContainerName::Make("box"), *env, {"true"});
  EXPECT_TRUE(argv[8].starts_with("unset SHLVL; ")) << argv[8];
}

}  // namespace
}  // namespace vizidu::dispatch
