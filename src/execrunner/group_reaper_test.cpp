#include "execrunner/group_reaper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing.h"

namespace vizidu::execrunner {
namespace {

using namespace std::chrono_literals;

// A group the reaper cannot watch (here a directory without cgroup.events,
// as a group is once inotify has no watches left) is tried once a second
// even while other work keeps waking the reaper more often than that.
TEST(GroupReaper, TriesAnUnwatchedGroupWhileBusyWithOthers) {
  vizidu::testing::TempDir tmp;
  Result<std::unique_ptr<GroupReaper>> reaper = GroupReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().text();
  const std::string group = tmp.file("group");
  ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
  const std::string member = group + "/member";  // keeps it from being removed
  ASSERT_EQ(::close(::open(member.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  (*reaper)->Watch(group, "");

  std::atomic<bool> stop = false;
  std::thread busy([&] {
    while (!stop) {
      (*reaper)->Watch(tmp.file("gone-already"), "");
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::access(group.c_str(), F_OK), 0);
  ASSERT_EQ(::unlink(member.c_str()), 0);
  bool removed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !removed && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    removed = ::access(group.c_str(), F_OK) != 0;
  }
  stop = true;
  busy.join();
  EXPECT_TRUE(removed);
}

// A process about to exit waits for what it gave the reaper, and no longer.
TEST(GroupReaper, AwaitsTheGroupsGivenToIt) {
  vizidu::testing::TempDir tmp;
  Result<std::unique_ptr<GroupReaper>> reaper = GroupReaper::Start();
  ASSERT_TRUE(reaper) << reaper.error().text();
  EXPECT_TRUE((*reaper)->AwaitNoneLeft(std::chrono::steady_clock::now()));
  const std::string group = tmp.file("group");
  ASSERT_EQ(::mkdir(group.c_str(), 0755), 0);
  const std::string member = group + "/member";
  ASSERT_EQ(::close(::open(member.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  (*reaper)->Watch(tmp.file("gone-already"), "");
  (*reaper)->Watch(group, "");
  EXPECT_FALSE((*reaper)->AwaitNoneLeft(std::chrono::steady_clock::now() + 300ms));
  ASSERT_EQ(::unlink(member.c_str()), 0);
  EXPECT_TRUE((*reaper)->AwaitNoneLeft(std::chrono::steady_clock::now() + 10s));
  EXPECT_NE(::access(group.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vizidu::execrunner
