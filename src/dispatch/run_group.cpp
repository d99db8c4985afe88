#include "dispatch/run_group.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/crypto.h"
#include "base/path.h"

namespace vizidu::dispatch {
namespace {

// Where the cgroup2 hierarchy is mounted whole; empty when it is not.
std::string cgroup2Mount() {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    // A bind of a subtree, or a path the kernel had to escape: not usable.
    if (root == "/" && mountPoint.find('\\') == std::string::npos) return mountPoint;
  }
  return "";
}

// The cgroup v2 group of a process, relative to the hierarchy's root.
std::string groupOf(long pid) {
  std::ifstream groups("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return "";
}

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeText(const std::string& file, std::string_view text) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && WriteAll(fd.get(), text);
}

// Where cgroup.kill is missing: frozen, no member can fork or exit, so each
// pid read is still that member when it is killed.
void killEach(const std::string& dir) {
  if (!writeText(dir + "/cgroup.freeze", "1")) return;
  std::istringstream procs(readAll(dir + "/cgroup.procs"));
  for (long pid; procs >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)writeText(dir + "/cgroup.freeze", "0");
}

}  // namespace

std::shared_ptr<RunGroup> RunGroup::Make(long containerPid) {
  if (containerPid <= 0) return nullptr;
  std::string mount = cgroup2Mount();
  std::string group = groupOf(containerPid);
  if (mount.empty() || group.empty()) return nullptr;
  Result<std::string> random = crypto::RandomBytes(8);
  if (!random) return nullptr;
  std::string mark = "zelvo-run-" + crypto::Hex(*random);
  std::string containerGroup = path::Clean(mount + "/" + group);
  std::string dir = containerGroup + "/" + mark;
  if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
  return std::shared_ptr<RunGroup>(new RunGroup(containerGroup, dir, mark));
}

RunGroup::~RunGroup() {
  stop();
  ::rmdir(dir_.c_str());
}

void RunGroup::Started(int input) {
  input_ = UniqueFd(::fcntl(input, F_DUPFD_CLOEXEC, 0));
  try {
    placer_ = std::thread([this] { place(); });
  } catch (const std::system_error&) {
    (void)WriteAll(input_.get(), "\n");  // unplaced, but not held up
  }
}

// Looks for the run's shell until it is found or the run has ended; the
// shell goes on once it is in the group (or could not be put there).
void RunGroup::place() {
  auto wait = std::chrono::milliseconds(1);
  while (!tryPlace()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
    wait = std::min(wait * 2, std::chrono::milliseconds(4));
  }
  (void)WriteAll(input_.get(), "\n");
}

// Only a process of the container's own group carrying the run's mark is
// moved: the mark is random, and the daemon's docker client, which carries
// it too, is in no container's group.
bool RunGroup::tryPlace() {
  std::istringstream procs(readAll(containerGroup_ + "/cgroup.procs"));
  for (long pid; procs >> pid;) {
    if (readAll("/proc/" + std::to_string(pid) + "/cmdline").find(mark_) == std::string::npos) continue;
    (void)writeText(dir_ + "/cgroup.procs", std::to_string(pid));
    return true;
  }
  return false;
}

void RunGroup::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (placer_.joinable()) placer_.join();
  input_.reset();
}

void RunGroup::Finish(bool killed) {
  stop();
  if (killed && !writeText(dir_ + "/cgroup.kill", "1")) killEach(dir_);
  // The kernel empties a killed group in a moment; a normal end's leftovers
  // keep theirs, which goes with the container's.
  for (int tries = killed ? 200 : 1; tries > 0; --tries) {
    if (::rmdir(dir_.c_str()) == 0 || errno != EBUSY) return;
    if (tries > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vizidu::dispatch
