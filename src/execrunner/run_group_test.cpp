/*
 * Tests the naming, starting and killing of control groups, mostly against the running kernel;
 * tests that need real cgroup2 groups are skipped where there are none. The lookup of a group's
 * directory is checked on literal mountinfo text, the start of a child by what a shell reports
 * about itself, and the kills by watching processes and group files. Death and removal come some
 * time after the call that causes them, so Within polls for them up to a limit.
 */
#include "execrunner/run_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing.h"
#include "execrunner/cgroup_fs.h"
#include "execrunner/clone_start.h"
#include "execrunner/run_group_testing.h"
#include "execrunner/runner.h"

namespace vizidu::execrunner {
namespace {

using namespace std::chrono_literals;
using vizidu::testing::TempDir;

// A file that cannot be opened gives an empty string, just as an empty file does; Alive relies on
// this for a process that has gone.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Alive(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may itself contain spaces or a ')', so the search is
  // for the last one. In "12 (sh) Z" it is at 6 and the state letter at 8. A zombie counts as
  // dead, since it only waits to be reaped.
  return !stat.empty() && stat[stat.rfind(')') + 2] != 'Z';
}

bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  // The condition is tried before the clock is looked at, so it is tested at least once, and once
  // more after the last sleep.
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int Subgroups(const std::string& parent) {
  int n = 0;
  // The kernel's own interface files lie in the same directory; only subdirectories are groups.
  for (const auto& entry : std::filesystem::directory_iterator(parent)) n += entry.is_directory();
  return n;
}

TEST(OwnGroupDir, FindsTheGroupBelowItsMount) {
  // In each mountinfo line the fourth field is the mount's root within its file system, the fifth
  // is the mount point, and the type follows the dash. A line of type cgroup must not be picked.
  const std::string v1 = "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
  const std::string unified = "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string pure = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
  // Here the mount shows only part of the tree, so its root is cut from the group's path:
  // /system.slice/x.service is found at x.service below the mount point. /system.slicex shares the
  // letters but not the whole name and must not match. \040 is mountinfo's escape for a space.
  const std::string bound = "50 23 0:26 /system.slice /mnt/cg\\040x rw - cgroup2 cgroup2 rw\n";
  struct Case {
    std::string mountinfo, cgroup, want;
  } cases[] = {
      {v1 + unified, "4:memory:/a\n0::/\n", "/sys/fs/cgroup/unified"},
      {pure, "0::/system.slice/vizidu.service\n", "/sys/fs/cgroup/system.slice/vizidu.service"},
      {bound, "0::/system.slice/x.service\n", "/mnt/cg x/x.service"},
      {bound, "0::/system.slicex/y\n", "error: the group /system.slicex/y is outside every cgroup2 mount"},
      {v1, "0::/\n", "error: no cgroup2 file system is mounted"},
      // In a cgroup namespace of its own, groups outside it read "/../x":
      // never a path that leaves the mount, but one where the mount's root
      // is shown the same way.
      {pure, "0::/../../docker/x\n", "error: the group /../../docker/x is outside every cgroup2 mount"},
      {pure, "0::/a/../../b\n", "error: the group /a/../../b is outside every cgroup2 mount"},
      {"30 23 0:26 /.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/../docker/x\n", "/sys/fs/cgroup/docker/x"},
      {pure, "0::/a/..b\n", "/sys/fs/cgroup/a/..b"},
      {unified, "4:memory:/a\n", "error: this process has no cgroup2 group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountinfo + c.cgroup);
    Result<std::string> dir = ownGroupDir(c.mountinfo, c.cgroup);
    EXPECT_EQ(dir ? *dir : "error: " + dir.error().text(), c.want);
  }
}

TEST(OwnerGroupName, NamesAProcessByPidAndStartTime) {
  std::optional<unsigned long long> start = ProcessStartTime(::getpid());
  ASSERT_TRUE(start);
  pid_t pid = 0;
  unsigned long long parsed = 0;
  ASSERT_TRUE(ParseOwnerGroupName(OwnerGroupName(::getpid(), *start), &pid, &parsed));
  EXPECT_EQ(std::make_pair(pid, parsed), std::make_pair(::getpid(), *start));
  EXPECT_EQ(OwnOwnerName(), OwnerGroupName(::getpid(), *start));
  for (const char* bad : {"vizidu-1", "vizidu--2", "vizidu-1-x", "other-1-2", "vizidu-1-2-3"}) {
    EXPECT_FALSE(ParseOwnerGroupName(bad, &pid, &parsed)) << bad;
  }
  EXPECT_FALSE(NamesGoneOwner(OwnOwnerName()));
  EXPECT_TRUE(NamesGoneOwner(OwnerGroupName(::getpid(), *start + 1)));  // the pid taken by a later process
  // A name that is not an owner's must not read as a gone one, because the sweep at start-up
  // removes what is below such names.
  EXPECT_FALSE(NamesGoneOwner("run-1"));
}

// Both ways of starting into a group: sharing memory until exec, and a copy.
class CloneStartTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!groups_.available()) GTEST_SKIP() << "no cgroup2 groups here";
    Result<RunGroup> made = groups_.groups().Make();
    ASSERT_TRUE(made) << made.error().text();
    group_ = std::move(*made);
  }
  testing::ScopedRunGroups groups_;
  // Declared after groups_ so that it is destroyed first: its Release calls back into the
  // RunGroups that made it.
  RunGroup group_;
};
INSTANTIATE_TEST_SUITE_P(Ways, CloneStartTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "SharedMemory" : "CopiedMemory"; });

TEST_P(CloneStartTest, ChildStartsInTheGroupOrSaysWhyNot) {
  TempDir tmp;
  UniqueFd out(::open(tmp.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const char* script = "grep ^0:: /proc/self/cgroup; ps -o pgid= -p $$; echo $$; pwd; ls /proc/self/fd";
  const char* argv[] = {"sh", "-c", script, nullptr};
  const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
  ChildPlan plan{"/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp), tmp.path().c_str()};
  plan.output = plan.error = out.get();
  Result<ClonedChild> started = cloneStart(plan, group_.fd(), GetParam());
  ASSERT_TRUE(started) << started.error().text();
  int status = 0;
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  EXPECT_EQ(status, 0);
  std::string groupLine = groups_.groups().Parent() + "/";
  std::string pid = std::to_string(started->pid);
  std::string text = Slurp(tmp.file("out"));
  // Compared from "vizidu-" on, since /proc gives the path within the hierarchy and Parent gives
  // it with the mount point.
  EXPECT_NE(text.find("/" + groupLine.substr(groupLine.rfind("vizidu-"))), std::string::npos) << text;
  // The process group id equals the pid, so the child leads its own group. Descriptor 3 is the
  // directory ls itself opens; one leaked into the child would add another line.
  EXPECT_NE(text.find(pid + "\n" + pid + "\n" + tmp.path() + "\n0\n1\n2\n3\n"), std::string::npos) << text;

  // The child's own failure: the exec's as a bare errno, the working
  // directory's named.
  auto failure = [&] {
    Result<ClonedChild> r = cloneStart(plan, group_.fd(), GetParam());
    if (r) return std::string("started");
    return std::string(ChildFailed(r.error()) ? "child: " : "start: ") + r.error().text();
  };
  plan.program = "/nonexistent/program";
  EXPECT_EQ(failure(), "child: no such file or directory");
  // Put back so that only the directory can be at fault.
  plan.program = "/bin/sh";
  plan.dir = "/nonexistent/dir";
  EXPECT_EQ(failure(), "child: chdir /nonexistent/dir: no such file or directory");
}

TEST(RunGroups, DeadlineKillsWhatLeftTheProcessGroup) {
  testing::ScopedRunGroups groups;
  if (!groups.available()) GTEST_SKIP() << "no cgroup2 groups here";
  ExecOptions o;
  // setsid takes the inner shell out of the process group, so a signal to that group would miss
  // it. It prints its pid before exec, which keeps the pid for the sleep.
  o.Argv = {"sh", "-c", "echo $$; setsid sh -c 'echo $$; exec sleep 60' </dev/null 2>&1 & sleep 60"};
  o.Timeout = 1s;
  ExecResult r = ExecuteBounded(o);
  EXPECT_EQ(r.ReturnCode, 124);
  std::istringstream pids(r.Stdout);
  int count = 0;
  for (pid_t pid; pids >> pid; ++count) EXPECT_TRUE(Within(10s, [pid] { return !Alive(pid); })) << pid;
  // Without both pids the loop above would have proved too little, or nothing at all.
  EXPECT_EQ(count, 2) << r.Stdout;
  // Removed once its last member is gone (by the reaper when that is after
  // the leader).
  EXPECT_TRUE(Within(10s, [&] { return Subgroups(groups.groups().Parent()) == 0; }));
}

TEST(RunGroups, FreezingKillsEveryMemberWhereTheKernelHasNoKillFile) {
  testing::ScopedRunGroups groups;
  if (!groups.available()) GTEST_SKIP() << "no cgroup2 groups here";
  Result<RunGroup> made = groups.groups().Make();
  ASSERT_TRUE(made) << made.error().text();
  RunGroup& group = *made;
  const char* argv[] = {"sh", "-c", "sleep 60 & setsid sleep 60 & wait", nullptr};
  ChildPlan plan{"/bin/sh", const_cast<char* const*>(argv), environ};
  plan.output = plan.error = 2;
  Result<ClonedChild> started = cloneStart(plan, group.fd());
  ASSERT_TRUE(started) << started.error().text();
  // The counter is raised from 0 before use, so the first group made is run-1.
  std::string procs = groups.groups().Parent() + "/run-1/cgroup.procs";
  ASSERT_TRUE(Within(10s, [&] {
    std::string text = Slurp(procs);
    // One pid a line: the shell and its two background commands. The kill must wait until all
    // three are in the group.
    return std::count(text.begin(), text.end(), '\n') == 3;
  }));
  // Called directly rather than through Kill, so this way is tested even on a kernel that has
  // cgroup.kill.
  killGroupByFreezing(group.fd());
  int status = 0;
  ASSERT_EQ(::waitpid(started->pid, &status, 0), started->pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The background commands are the shell's children, not this process's, so waitpid cannot tell
  // of their end; the emptied list does.
  EXPECT_TRUE(Within(10s, [&] { return Slurp(procs).empty(); }));
}

}  // namespace
}  // namespace vizidu::execrunner
