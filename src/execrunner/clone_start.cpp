#include "execrunner/clone_start.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/process.h"

// The child runs before exec inside the daemon's address space (or a copy of
// it), on a stack of its own, while the thread that started it is suspended.
// It must not touch anything the sanitizers or the C library keep per
// thread: it makes raw system calls only and is built without
// instrumentation. So its failures stay raw (-errno from the kernel, one int
// in the shared report); the parent turns them into an Error once it runs.
#define VZ_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))

namespace vizidu::execrunner {
namespace {

constexpr size_t kRegionSize = 64 * 1024;
constexpr size_t kReportSize = 64;

// Where a child failed before its program ran: the steps the parent names.
enum Step : int { kSetUp, kGroups, kGroup, kUser, kChdir };

// Written by the child when it fails before exec; read by the parent once it
// runs again. Lives in memory the two share either way.
struct Report {
  int err;
  int step;  // a Step
};

struct ChildArgs {
  const ChildPlan* plan;
  Report* report;
};

// The kernel's own sigaction layout (not the C library's).
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  uint64_t mask;
};

#if defined(__x86_64__)
VZ_CHILD_CODE __attribute__((always_inline)) inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}
#else
// Reached only from a child with its own copy of memory, where the C
// library's errno is the child's own.
VZ_CHILD_CODE __attribute__((always_inline)) inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret = ::syscall(n, a, b, c, d);
  return ret < 0 ? -errno : ret;
}
#endif

// from becomes to without close-on-exec, also when they are the same.
VZ_CHILD_CODE __attribute__((always_inline)) inline long moveFd(int from, int to) {
  if (from == to) return sys(SYS_fcntl, to, F_SETFD, 0);
  return sys(SYS_dup3, from, to, 0);
}

VZ_CHILD_CODE __attribute__((always_inline)) inline long openInput(const ChildPlan& p) {
  if (p.input >= 0) return moveFd(p.input, 0);
  long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
  if (fd <= 0) return fd;
  long rc = sys(SYS_dup3, fd, 0, 0);
  sys(SYS_close, fd);
  return rc;
}

// The ids as runuser sets them: groups while the daemon's rights still allow
// it, the user last, since after that nothing can be changed back.
VZ_CHILD_CODE __attribute__((always_inline)) inline long switchIds(const ChildPlan& p, Report* r) {
  r->step = kGroups;
  if (long rc = sys(SYS_setgroups, static_cast<long>(p.groupCount), reinterpret_cast<long>(p.groups)); rc < 0) {
    return rc;
  }
  r->step = kGroup;
  if (long rc = sys(SYS_setresgid, p.gid, p.gid, p.gid); rc < 0) return rc;
  r->step = kUser;
  return sys(SYS_setresuid, p.uid, p.uid, p.uid);
}

VZ_CHILD_CODE __attribute__((always_inline)) inline long setUp(const ChildPlan& p, Report* r) {
  KernelSigaction dfl = {};
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  }
  if (long rc = sys(SYS_setpgid, 0, 0); rc < 0) return rc;
  if (long rc = openInput(p); rc < 0) return rc;
  if (long rc = moveFd(p.output, 1); rc < 0) return rc;
  if (long rc = moveFd(p.error, 2); rc < 0) return rc;
  if (p.descriptor3 >= 0) {
    if (long rc = moveFd(p.descriptor3, 3); rc < 0) return rc;
  }
  // Everything the daemon holds is close-on-exec already; this is the second
  // belt, skipped on a kernel without close_range.
  sys(SYS_close_range, p.descriptor3 >= 0 ? 4 : 3, ~0U, 0);
  if (p.switchIds) {
    if (long rc = switchIds(p, r); rc < 0) return rc;
  }
  if (p.dir != nullptr) {
    r->step = kChdir;
    if (long rc = sys(SYS_chdir, reinterpret_cast<long>(p.dir)); rc < 0) return rc;
  }
  r->step = kSetUp;
  uint64_t none = 0;
  return sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
}

[[noreturn]] VZ_CHILD_CODE void childMain(ChildArgs* a) {
  const ChildPlan& p = *a->plan;
  long rc = setUp(p, a->report);
  if (rc >= 0) {
    rc = sys(SYS_execve, reinterpret_cast<long>(p.program), reinterpret_cast<long>(p.argv),
             reinterpret_cast<long>(p.envp));
  }
  a->report->err = static_cast<int>(-rc);
  for (;;) sys(SYS_exit, 127);
}

[[maybe_unused]] VZ_CHILD_CODE int childEntry(void* arg) { childMain(static_cast<ChildArgs*>(arg)); }

}  // namespace

#if defined(__x86_64__)
// clone3 with the child on its own stack: the kernel starts it at the return
// of the system call with the stack pointer at the top of the given stack, so
// it cannot return through the caller's frames; it calls fn(arg) and exits.
// Returns the child's pid or -errno in the parent.
extern "C" long vizidu_clone3_on_stack(clone_args* args, size_t size, int (*fn)(void*), void* arg);
asm(R"(
  .pushsection .text
  .globl vizidu_clone3_on_stack
  .hidden vizidu_clone3_on_stack
  .type vizidu_clone3_on_stack, @function
vizidu_clone3_on_stack:
  endbr64
  mov %rdx, %r9
  mov %rcx, %r8
  mov $435, %eax
  syscall
  test %rax, %rax
  jz 1f
  ret
1:
  xor %ebp, %ebp
  and $-16, %rsp
  mov %r8, %rdi
  call *%r9
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
  .size vizidu_clone3_on_stack, .-vizidu_clone3_on_stack
  .popsection
)");
constexpr bool kCanShareMemory = true;
#else
constexpr bool kCanShareMemory = false;
#endif

namespace {

// The child continues from the system call on a copy of this stack. Both
// starts give the pid or -errno as the system call does: the child runs this
// code too, and cloneStart makes the Error.
VZ_CHILD_CODE __attribute__((noinline)) long cloneCopy(clone_args* args, ChildArgs* child) {
  long pid = ::syscall(SYS_clone3, args, sizeof *args);
  if (pid == 0) childMain(child);
  return pid < 0 ? -errno : pid;
}

// The older clone, for where clone3 is missing or filtered out (as some
// container engines' system call filters do): no group to start in, and a
// copy of memory, as fork gives, with the caller suspended until the exec.
VZ_CHILD_CODE __attribute__((noinline)) long cloneLegacy(ChildArgs* child) {
  long pid = ::syscall(SYS_clone, CLONE_VFORK | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) childMain(child);
  return pid < 0 ? -errno : pid;
}

long cloneShared(clone_args* args, ChildArgs* child, char* region) {
#if defined(__x86_64__)
  args->flags |= CLONE_VM;
  args->stack = reinterpret_cast<uintptr_t>(region + kReportSize);
  args->stack_size = kRegionSize - kReportSize;
  return vizidu_clone3_on_stack(args, sizeof *args, childEntry, child);
#else
  (void)region;
  return cloneCopy(args, child);
#endif
}

}  // namespace

namespace {

// The child's stack and report, kept for the next start: a fresh mapping
// per start costs page faults in the child and a TLB shootdown at unmap,
// which is most of what starting into a group adds.
class RegionPool {
 public:
  Result<void*> Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        void* region = free_.back();
        free_.pop_back();
        return region;
      }
    }
    // Shared, so that a child with a copy of memory can still report.
    void* mapped = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return Fail(Error::syscall("mmap", errno));
    return mapped;
  }
  void Give(void* region) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kKept) {
        free_.push_back(region);
        return;
      }
    }
    ::munmap(region, kRegionSize);
  }

 private:
  static constexpr size_t kKept = 64;  // as many starts at once as are likely
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

RegionPool& regions() {
  static RegionPool* pool = new RegionPool;  // never destroyed: starts may run at exit
  return *pool;
}

}  // namespace

namespace {

// Ids taken by a child that shares the daemon's memory mark that memory not
// dumpable, as the kernel does for any process whose ids change: left so,
// the daemon would dump no core for the rest of its life. Its own setting
// is put back once no such child can be running before its exec any more;
// until then the mark must stay, or a process of the child's user could
// attach to the child, and so to the daemon's memory. Such starts hold the
// lock shared for as long as their child shares memory; putting the setting
// back takes it whole, and only when no start holds it.
class IdChangingStarts {
 public:
  void Begin() { mu_.lock_shared(); }
  void End() {
    mu_.unlock_shared();
    // Held by another start, which puts the setting back when it ends.
    if (!mu_.try_lock()) return;
    ::prctl(PR_SET_DUMPABLE, own_);
    mu_.unlock();
  }

 private:
  std::shared_mutex mu_;
  // Read before the first such start (made at its first use).
  const int own_ = ::prctl(PR_GET_DUMPABLE);
};

IdChangingStarts& idChangingStarts() {
  static IdChangingStarts* starts = new IdChangingStarts;  // never destroyed: starts may run at exit
  return *starts;
}

// What the child said of its failure, as cloneStart's contract names it.
Error childFailure(const ChildPlan& plan, const Report& r) {
  const char* call = nullptr;
  switch (r.step) {
    case kChdir:
      return Error::path("chdir", plan.dir, r.err);
    case kGroups:
      call = "setgroups";
      break;
    case kGroup:
      call = "setresgid";
      break;
    case kUser:
      call = "setresuid";
      break;
    default:
      return Error::fromErrno(r.err);
  }
  return Error::path("run as", "uid " + std::to_string(plan.uid), Error::syscall(call, r.err));
}

}  // namespace

Result<ClonedChild> cloneStart(const ChildPlan& plan, int group, bool shareMemory) {
  Result<void*> mapped = regions().Take();
  if (!mapped) return Fail(mapped.error());
  char* region = static_cast<char*>(*mapped);
  Report* report = reinterpret_cast<Report*>(region);
  *report = Report{0, kSetUp};
  ChildArgs child{&plan, report};
  int pidfd = -1;
  clone_args args;
  std::memset(&args, 0, sizeof args);
  args.flags = CLONE_VFORK | CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  if (group >= 0) {
    args.flags |= CLONE_INTO_CGROUP;
    args.cgroup = static_cast<uint64_t>(group);
  }

  // No handler of the daemon may run in the child while it shares memory:
  // every signal stays blocked until the child has set its own to default.
  uint64_t all = ~uint64_t{0};
  uint64_t old = 0;
  const bool shared = shareMemory && kCanShareMemory;
  if (shared && plan.switchIds) idChangingStarts().Begin();
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, 8);
  long pid = shared ? cloneShared(&args, &child, region) : cloneCopy(&args, &child);
  if (pid == -ENOSYS && group < 0) pid = cloneLegacy(&child);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, 8);
  // The child has exec'd or died: it shares nothing with the daemon any more.
  if (shared && plan.switchIds) idChangingStarts().End();

  const Report said = *report;
  regions().Give(*mapped);
  if (pid < 0) return Fail(Error::syscall("clone3", static_cast<int>(-pid)));
  ClonedChild started{static_cast<pid_t>(pid), UniqueFd(pidfd)};
  if (said.err == 0) return started;
  started.pidfd.reset();
  (void)WaitChild(started.pid);
  return Fail(childFailure(plan, said));
}

}  // namespace vizidu::execrunner
