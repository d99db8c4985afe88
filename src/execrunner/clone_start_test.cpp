#include "execrunner/clone_start.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/testing.h"

namespace vizidu::execrunner {
namespace {

// Makes clone3 fail with ENOSYS for this process from now on, as the
// default system call filters of container engines do.
bool FilterOutClone3() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A child that changes ids has no posix_spawn to fall back on: where clone3
// is missing it starts through the older clone, ids taken all the same.
TEST(CloneStart, ChildThatChangesIdsStartsWhereClone3IsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  vizidu::testing::TempDir tmp;
  std::string out = tmp.file("out");
  // In a process of its own: the filter cannot be taken back.
  pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const char* argv[] = {"sh", "-c", "grep -E '^(Uid|Gid|Groups):' /proc/self/status", nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
    gid_t groups[] = {4322, 4400};
    ChildPlan plan{"/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp)};
    plan.output = plan.error = fd;
    plan.switchIds = true;
    plan.uid = 4321;
    plan.gid = 4322;
    plan.groups = groups;
    plan.groupCount = 2;
    if (fd < 0 || !FilterOutClone3()) ::_exit(10);
    if (::syscall(SYS_clone3, nullptr, 0) != -1 || errno != ENOSYS) ::_exit(11);
    Result<ClonedChild> started = cloneStart(plan, -1);
    if (!started) ::_exit(12);
    int status = 0;
    if (::waitpid(started->pid, &status, 0) != started->pid) ::_exit(13);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "Uid:\t4321\t4321\t4321\t4321\nGid:\t4322\t4322\t4322\t4322\nGroups:\t4322 4400 \n");
}

}  // namespace
}  // namespace vizidu::execrunner
