#include "rpc/audit_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vizidu::rpc {
namespace {

using namespace std::chrono_literals;

extern "C" char** environ;

// A login uid read for a process is never given to the next one with its
// number: once the process has gone (and the short trust has passed), the
// kept descriptor no longer reads, and nothing is reported.
TEST(ReadLoginUid, AGoneProcessHasNone) {
  pid_t pid;
  const char* argv[] = {"sh", "-c", "echo 4242 >/proc/self/loginuid && exec sleep 60", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::optional<uint32_t> uid;
  for (int i = 0; i < 3000 && uid != 4242u; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) GTEST_SKIP() << "this system does not let a process set its login uid";
    std::this_thread::sleep_for(5ms);
    uid = ReadLoginUid(pid);
  }
  ASSERT_EQ(uid, 4242u);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadLoginUid(pid), std::nullopt);
}

}  // namespace
}  // namespace vizidu::rpc
