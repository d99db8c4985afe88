#include "dispatch/container_group.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "execrunner/cgroup_fs.h"

namespace vizidu::dispatch {
namespace {

std::string readAll(const std::string& file) {
  Result<std::string> text = ReadFile(file);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::shared_ptr<ContainerGroup> ContainerGroup::Make(long containerPid) {
  if (containerPid <= 0) return nullptr;
  Result<std::string> containerGroup = execrunner::CgroupDirOf(static_cast<pid_t>(containerPid));
  if (!containerGroup) return nullptr;
  Result<std::string> random = crypto::RandomBytes(8);
  if (!random) return nullptr;
  std::string mark = "zelvo-run-" + crypto::Hex(*random);
  std::string dir = *containerGroup + "/" + mark;
  if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    ::rmdir(dir.c_str());
    return nullptr;
  }
  return std::shared_ptr<ContainerGroup>(new ContainerGroup(*containerGroup, dir, std::move(dirFd), mark));
}

ContainerGroup::~ContainerGroup() {
  stop();
  ::rmdir(dir_.c_str());
}

void ContainerGroup::Started(int input) {
  input_ = UniqueFd(::fcntl(input, F_DUPFD_CLOEXEC, 0));
  try {
    placer_ = std::thread([this] { place(); });
  } catch (const std::system_error&) {
    (void)WriteAll(input_.get(), "\n");  // unplaced, but not held up
  }
}

namespace {
// How long the shells of recent runs took to appear, smoothed. Every look
// wakes the daemon while the engine is still starting the shell, and where
// the engine and the daemon share a CPU, looking every few milliseconds from
// the start made a container run some 3% slower than no look at all. So the
// first look comes after three quarters of that time (never more than
// 200 ms) and the next ones follow closely. One slow start raises it by a
// quarter at most; fast ones bring it down quickly.
std::atomic<long> typicalMicros{0};

std::chrono::microseconds firstLook() {
  return std::chrono::microseconds(std::min(typicalMicros.load(std::memory_order_relaxed) * 3 / 4, 200000L));
}

void tookToAppear(std::chrono::steady_clock::duration took) {
  long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  long was = typicalMicros.load(std::memory_order_relaxed);
  typicalMicros.store(was == 0 ? us : (3 * was + std::min(us, 2 * was)) / 4, std::memory_order_relaxed);
}

}  // namespace

// Looks for the run's shell until it is found or the run has ended; the
// shell goes on once it is in the group (or could not be put there).
void ContainerGroup::place() {
  const auto start = std::chrono::steady_clock::now();
  auto stoppedWithin = [this](std::chrono::microseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    return wake_.wait_for(lock, wait, [this] { return stopping_; });
  };
  if (stoppedWithin(firstLook())) return;
  auto wait = std::chrono::microseconds(1000);
  while (!tryPlace()) {
    if (stoppedWithin(wait)) return;
    wait = std::min(wait * 2, std::chrono::microseconds(4000));
  }
  tookToAppear(std::chrono::steady_clock::now() - start);
  (void)WriteAll(input_.get(), "\n");
}

// Only a process of the container's own group carrying the run's mark is
// moved: the mark is random, and the daemon's docker client, which carries
// it too, is in no container's group.
bool ContainerGroup::tryPlace() {
  std::istringstream procs(readAll(containerGroup_ + "/cgroup.procs"));
  for (long pid; procs >> pid;) {
    if (readAll("/proc/" + std::to_string(pid) + "/cmdline").find(mark_) == std::string::npos) continue;
    (void)execrunner::WriteCgroupControl(dirFd_.get(), "cgroup.procs", std::to_string(pid));
    if (std::optional<unsigned long long> start = execrunner::ProcessStartTime(static_cast<pid_t>(pid))) {
      shell_ = {static_cast<pid_t>(pid), *start};
    }
    return true;
  }
  return false;
}

void ContainerGroup::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (placer_.joinable()) placer_.join();
  input_.reset();
}

void ContainerGroup::Finish(bool killed) {
  stop();
  if (killed) kill();
  // The kernel empties a killed group in a moment; a normal end's leftovers
  // keep theirs, which goes with the container's.
  for (int tries = killed ? 200 : 1; tries > 0; --tries) {
    if (::rmdir(dir_.c_str()) == 0 || errno != EBUSY) return;
    if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Everything of the run but its shell, which must live on to reap the
// command and the watcher (the container's PID 1 may never reap them) and
// then ends by itself; so the group is frozen, each other member killed,
// and thawed. A shell that has gone (its pid may name another member by
// now) spares nothing.
void ContainerGroup::kill() {
  if (shell_.pid > 0 && execrunner::ProcessStartTime(shell_.pid) == shell_.start) {
    execrunner::killGroupByFreezing(dirFd_.get(), shell_.pid);
  } else {
    execrunner::KillCgroup(dirFd_.get());
  }
}

}  // namespace vizidu::dispatch
