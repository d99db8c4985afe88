#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "dispatch/dispatcher.h"

namespace vizidu::dispatch {
namespace {

// A dispatcher over a fresh data directory; requests run real children.
class ExecCommandTest : public ::testing::Test {
 protected:
  ExecCommandTest() : dispatcher_(inventory::New(tmp_.file("data")).value()) {}

  // The plan of params, which must be valid.
  ExecPlan Plan(const std::string& params) {
    Result<ExecPlan> plan = dispatcher_.PlanExec(json::Parse(params).value());
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().text());
    return plan ? std::move(*plan) : ExecPlan{};
  }

  static bool Stays() { return false; }

  vizidu::testing::TempDir tmp_;
  RpcDispatcher dispatcher_;
};

// Planning starts nothing; the run is where the command happens, once.
TEST_F(ExecCommandTest, PlanningRunsNothing) {
  const std::string marker = tmp_.file("ran");
  ExecPlan plan = Plan(R"({"command":["sh","-c","echo x >>)" + marker + R"("]})");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  json::Value result = RunCaptured(std::move(plan), Stays);
  EXPECT_EQ(result["returncode"], 0);
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
}

// The whole result of a captured run: its output exactly (CRLF made LF),
// the exit code, what the plan says of the run, and nothing more. The child
// runs in the cleaned working directory with the request's variables.
TEST_F(ExecCommandTest, CapturedRunDescribesItsEnd) {
  json::Value result = RunCaptured(
      Plan(R"({"command":["sh","-c","pwd; printf 'a\r\nb'; printf '%s' \"$V\" >&2; exit 3"],"cwd":")" + tmp_.path() +
           R"(/.","env":{"V":"from env"}})"),
      Stays);
  json::Value want = {
      {"cwd", tmp_.path()},
      {"environments", json::Value::array()},
      {"output_drain_truncated", false},
      {"returncode", 3},
      {"runtime", {{"type", "host"}}},
      {"stderr", "from env"},
      {"stderr_truncated", false},
      {"stdout", tmp_.path() + "\na\nb"},
      {"stdout_truncated", false},
  };
  EXPECT_EQ(result, want);
}

TEST_F(ExecCommandTest, EndsOtherThanByExiting) {
  struct Case {
    const char* name;
    std::string params;
    bool gone;  // what the probe answers
    int returncode;
    const char* flag;
  } cases[] = {
      {"time limit", R"({"command":["sleep","30"],"timeout_seconds":0.2})", false, 124, "timed_out"},
      {"requester gone", R"({"command":["sleep","30"]})", true, 130, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value result = RunCaptured(Plan(c.params), [&] { return c.gone; });
    EXPECT_EQ(result["returncode"], c.returncode);
    EXPECT_EQ(result[c.flag], true);
  }
}

// A request that cannot run fails at planning, with the error its wire
// answer is rendered from.
TEST_F(ExecCommandTest, InvalidRequestsFailAtPlanning) {
  struct Case {
    std::string params;
    Error::Class cls;
    std::string text;
  } cases[] = {
      {R"({"command":[]})", Error::Class::kPlain, "exec command must be a non-empty string array"},
      {R"({"command":["true"],"env":5})", Error::Class::kPlain, "exec env must be an object"},
      {R"({"command":["true"],"timeout":1})", Error::Class::kPlain, "timeout is unsupported; use timeout_seconds"},
      {R"({"command":["true"],"cwd":"/nonexistent/x"})", Error::Class::kPath,
       "stat /nonexistent/x: no such file or directory"},
      {R"({"command":["true"],"_runtime":{"type":"docker","container":"box"},"cwd":"rel"})",
       Error::Class::kKinded, "docker cwd must be an absolute path inside the container: rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Result<ExecPlan> plan = dispatcher_.PlanExec(json::Parse(c.params).value());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().cls(), c.cls);
    EXPECT_EQ(plan.error().text(), c.text);
    EXPECT_EQ(plan.error().kind(), c.cls == Error::Class::kKinded ? "ValueError" : "");
  }
}

// The streamed form hands each chunk over as it is read, in the order the
// child wrote them across both streams, and keeps none in the result. The
// child writes its next piece only once the sink has seen the one before.
TEST_F(ExecCommandTest, StreamedRunHandsChunksOverInOrder) {
  const std::string seen = tmp_.file("seen");
  const std::string wait = "until [ -e " + seen + "$1 ]; do sleep 0.01; done";
  const std::string script = "w() { " + wait + "; }; printf one; w 1; printf two >&2; w 2; printf three";
  std::vector<std::pair<std::string, std::string>> chunks;
  json::Value result = RunStreamed(
      Plan(json::Value{{"command", {"sh", "-c", script}}, {"timeout_seconds", 60}}.dump()), Stays,
      [&](std::string_view stream, std::string_view chunk) {
        chunks.emplace_back(stream, chunk);
        std::ofstream(seen + std::to_string(chunks.size()));
      });
  std::vector<std::pair<std::string, std::string>> want = {{"stdout", "one"}, {"stderr", "two"}, {"stdout", "three"}};
  EXPECT_EQ(chunks, want);
  EXPECT_EQ(result["returncode"], 0);
  EXPECT_FALSE(result.contains("stdout"));
  EXPECT_FALSE(result.contains("stderr"));
}

}  // namespace
}  // namespace vizidu::dispatch
