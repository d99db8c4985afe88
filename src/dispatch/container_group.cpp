#include "dispatch/container_group.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "execrunner/cgroup_fs.h"
#include "execrunner/run_group.h"

namespace vizidu::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGroupPrefix = "zelvo-run-";

Error notHere(double statePid, std::string_view why) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, statePid).ptr;
  return Error::plain("no group for the container of State.Pid " + std::string(text, end) + ": " + std::string(why));
}

// The entries of the NSpid line of /proc/PID/status: the pid in each
// namespace from this process's down to the process's own.
std::vector<std::string> nsPids(pid_t pid) {
  std::vector<std::string> out;
  Result<std::string> status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return out;
  size_t at = status->find("\nNSpid:");
  if (at == std::string::npos) return out;
  size_t end = status->find('\n', at + 1);
  std::string_view line = std::string_view(*status).substr(at + 7, end - at - 7);
  while (!line.empty()) {
    size_t blank = line.find_first_of(" \t");
    if (blank != 0) out.emplace_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

// The path up to its deepest component that names the Id.
std::optional<std::string> upToId(const std::string& path, std::string_view id) {
  for (size_t end = path.size(); end > 0;) {
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    if (std::string_view(path).substr(slash + 1, end - slash - 1).find(id) != std::string_view::npos) {
      return path.substr(0, end);
    }
    end = slash;
  }
  return std::nullopt;
}

unsigned long long bootTicksNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<unsigned long long>(ts.tv_sec) * hz + static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000;
}

// A number at the start of the file open at fd, read from its start (the
// file stays open, for a caller that reads it again and again); -1 when
// there is none.
long long numberAt(int fd, std::string_view after = {}) {
  char buf[512];
  ssize_t got = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf, 0);
  std::string_view text(buf, got > 0 ? static_cast<size_t>(got) : 0);
  if (!text.starts_with(after)) return -1;
  long long n = -1;
  std::from_chars(text.data() + after.size(), text.data() + text.size(), n);
  return n;
}

constexpr const char* kLastPid = "/proc/sys/kernel/ns_last_pid";

// The last pid handed out in this process's pid namespace; -1 when unknown.
long lastPid() { return static_cast<long>(numberAt(UniqueFd(::open(kLastPid, O_RDONLY | O_CLOEXEC)).get())); }

// Whether pid may have come after the last one handed out at the time of
// last, now being the last one handed out by now: pids are handed out in
// increasing order, from the bottom again after the top, so every pid
// handed out since lies between the two (with older processes whose pids
// the counter skipped there).
bool cameAfter(pid_t pid, long last, long now) {
  if (last < 0 || now < 0) return true;
  return now >= last ? pid > last && pid <= now : pid > last || pid <= now;
}

// The CPU time that a group and the groups below it have used, in
// microseconds, from its cpu.stat open at fd; -1 when unknown.
long long groupUsage(int fd) { return numberAt(fd, "usage_usec "); }

// The names of the groups right below the group at dirFd, read anew from
// the start of the directory.
std::vector<std::string> subgroups(int dirFd) {
  std::vector<std::string> out;
  if (::lseek(dirFd, 0, SEEK_SET) != 0) return out;
  alignas(dirent64) char buf[8192];
  for (ssize_t got; (got = ::getdents64(dirFd, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool group = entry->d_type == DT_DIR;
      struct stat st;
      if (entry->d_type == DT_UNKNOWN) {
        group = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (group) out.emplace_back(name);
    }
  }
  return out;
}

// The start of a process's command line: the mark leads the shell's script,
// its third argument.
std::string commandLineStart(pid_t pid) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string text(4096, '\0');
  ssize_t got = ReadSome(fd.get(), text.data(), text.size());
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// The processes in the group at dir and in the groups below it, but for the
// groups of runs (whose shells are placed already). Bounded, for a
// container that makes groups without end.
void groupProcesses(int dirFd, int depth, int* groupsLeft, std::vector<pid_t>* out) {
  if (--*groupsLeft < 0) return;
  Result<std::vector<pid_t>> procs = execrunner::CgroupProcs(dirFd);
  if (procs) out->insert(out->end(), procs->begin(), procs->end());
  if (depth == 0) return;
  for (const std::string& name : subgroups(dirFd)) {
    if (name.starts_with(kGroupPrefix)) continue;
    UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sub) groupProcesses(sub.get(), depth - 1, groupsLeft, out);
  }
}

// Whether a group below a container's was left by a process that is gone:
// its name carries that process's identity, or, from before names did, none.
bool leftByTheGone(std::string_view name) {
  if (!name.starts_with(kGroupPrefix)) return false;
  name.remove_prefix(kGroupPrefix.size());
  if (name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  size_t dash = name.rfind('-');
  return dash != std::string_view::npos && execrunner::NamesGoneOwner(name.substr(0, dash));
}

}  // namespace

Result<std::string> containerGroupDir(double statePid, std::string_view containerId) {
  if (!(statePid > 1 && statePid <= INT_MAX) || std::floor(statePid) != statePid) {
    return Fail(notHere(statePid, "not a process id"));
  }
  if (containerId.size() < 12) return Fail(notHere(statePid, "no container Id"));
  pid_t pid = static_cast<pid_t>(statePid);
  std::vector<std::string> ns = nsPids(pid);
  if (ns.size() < 2 || ns.back() != "1") {
    return Fail(notHere(statePid, "not the first process of a pid namespace below this one"));
  }
  Result<std::string> path = execrunner::CgroupPathOf(pid);
  if (!path) return Fail(path.error());
  std::optional<std::string> container = upToId(*path, containerId);
  if (!container) return Fail(notHere(statePid, "its group " + *path + " is not the container's"));
  return execrunner::CgroupDirOfPath(*container);
}

// --- ContainerPlacer -------------------------------------------------------

ContainerPlacer::~ContainerPlacer() {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  if (thread_.joinable()) {
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
  }
}

bool ContainerPlacer::ShouldTry() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!failedAt_) return true;
  Clock::time_point now = Clock::now();
  if (now - lastTry_ < kRetryAfter) return false;
  lastTry_ = now;
  return true;
}

std::chrono::microseconds ContainerPlacer::Typical() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::chrono::microseconds(typicalMicros_);
}

// Every look wakes the daemon while the engine is still starting the shell,
// and where the engine and the daemon share a CPU, looking every few
// milliseconds from the start made a container run some 3% slower than no
// look at all. So the first look comes after three quarters of the time the
// shells here took (never more than 200 ms).
std::chrono::microseconds ContainerPlacer::firstLook() const {
  return std::chrono::microseconds(std::min(typicalMicros_ * 3 / 4, 200000L));
}

std::chrono::microseconds ContainerPlacer::bound() const {
  std::chrono::microseconds few(typicalMicros_ * 4), least = kLeastWait, most = kMostWait;
  return std::min(std::max(few, least), most);
}

// One slow start raises the typical time by a quarter at most; fast ones
// bring it down quickly.
void ContainerPlacer::learn(Clock::duration took) {
  long us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  long was = typicalMicros_;
  typicalMicros_ = was == 0 ? us : (3 * was + std::min(us, 2 * was)) / 4;
}

bool ContainerPlacer::wait(ContainerGroup* group) {
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Clock::now();
  waiting_.push_back(Waiting{group, now + firstLook(), now + bound()});
  if (!running_) {
    if (thread_.joinable()) thread_.join();  // it has left its loop already
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      waiting_.pop_back();
      return false;
    }
    running_ = true;
  }
  wake_.notify_all();
  return true;
}

void ContainerPlacer::leave(ContainerGroup* group) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(waiting_, [group](const Waiting& w) { return w.group == group; });
}

void ContainerPlacer::sweepOnce(const std::string& containerGroup) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sweptBelow_ == containerGroup) return;
    sweptBelow_ = containerGroup;
  }
  Result<Directory> dir = Directory::Open(containerGroup);
  if (!dir) return;
  for (Result<std::optional<std::string_view>> name = dir->Next(); name && *name; name = dir->Next()) {
    if (leftByTheGone(**name)) execrunner::RemoveGroupWhenEmpty(containerGroup + "/" + std::string(**name));
  }
}

void ContainerPlacer::giveUpOverdue(Clock::time_point now) {
  std::erase_if(waiting_, [&](const Waiting& w) {
    if (w.giveUp > now) return false;
    w.group->letGo();
    failedAt_ = now;
    lastTry_ = now;
    return true;
  });
}

void ContainerPlacer::place(const Found& found, Clock::time_point now) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Waiting& w) { return w.group->mark_ == found.mark; });
  if (it == waiting_.end()) return;
  ContainerGroup* group = it->group;
  waiting_.erase(it);
  bool moved = execrunner::WriteCgroupControl(group->dirFd_.get(), "cgroup.procs", std::to_string(found.pid));
  group->letGo();
  if (moved) {
    group->shell_ = {found.pid, found.start};
    learn(now - group->started_);
    failedAt_.reset();
  } else if (::kill(found.pid, 0) == 0) {  // there, yet it cannot be moved: it will not be next time either
    failedAt_ = now;
    lastTry_ = now;
  }
}

// Looks until no run waits any more: each run from its first-look time on,
// every 2 to 8 ms, until its shell is found or its bound has passed (each
// look wakes a thread whose caches have gone cold: some 100-300 us of CPU).
void ContainerPlacer::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  auto pause = 2ms;
  while (!waiting_.empty() && !stopping_) {
    Clock::time_point now = Clock::now();
    giveUpOverdue(now);
    std::vector<Wanted> wanted;
    Clock::time_point next = Clock::time_point::max();
    for (Waiting& w : waiting_) {
      next = std::min(next, w.giveUp);
      if (w.firstLook > now) {
        next = std::min(next, w.firstLook);
        continue;
      }
      // A process looked at without this mark is to be looked at again.
      if (!std::exchange(w.lookedFor, true)) ++generation_;
      const ContainerGroup& g = *w.group;
      wanted.push_back(Wanted{g.containerGroup_, g.mark_, g.made_, g.startTicks_, g.lastPid_});
    }
    if (wanted.empty()) {
      if (!waiting_.empty()) wake_.wait_until(lock, next);
      pause = 2ms;
      continue;
    }
    uint64_t generation = generation_;
    lock.unlock();
    std::vector<Found> found = look(wanted, generation);
    lock.lock();
    now = Clock::now();
    for (const Found& f : found) place(f, now);
    if (waiting_.empty() || stopping_) break;
    wake_.wait_until(lock, std::min(now + pause, next));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 8ms);
  }
  seen_.clear();
  listed_.clear();
  lastPidFile_.reset();
  running_ = false;
}

std::vector<ContainerPlacer::Found> ContainerPlacer::look(const std::vector<Wanted>& wanted, uint64_t generation) {
  std::vector<Found> found;
  if (seen_.size() > 4096) seen_.clear();  // a container that forks without end: only more looking
  std::vector<std::string> dirs;
  for (const Wanted& w : wanted) {
    if (std::find(dirs.begin(), dirs.end(), w.containerGroup) == dirs.end()) dirs.push_back(w.containerGroup);
  }
  for (const std::string& dir : dirs) {
    // What came after the earliest run's client came after every later
    // one's too (pid numbers count on from where they were then).
    const Wanted* earliest = nullptr;
    for (const Wanted& w : wanted) {
      if (w.containerGroup == dir && (!earliest || w.made < earliest->made)) earliest = &w;
    }
    for (pid_t pid : candidates(dir, *earliest)) examine(pid, dir, *earliest, wanted, generation, &found);
  }
  return found;
}

// The processes of the container's groups that came after the earliest
// run's client, listed afresh where that is due, else the ones a listing
// found before.
std::vector<pid_t> ContainerPlacer::candidates(const std::string& dir, const Wanted& earliest) {
  std::vector<pid_t> out;
  Listed& listed = listed_[dir];
  if (!listed.dir) {
    listed.dir = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.dir) return out;
    listed.cpuStat = UniqueFd(::openat(listed.dir.get(), "cpu.stat", O_RDONLY | O_CLOEXEC));
  }
  if (!lastPidFile_) lastPidFile_ = UniqueFd(::open(kLastPid, O_RDONLY | O_CLOEXEC));
  long long usage = groupUsage(listed.cpuStat.get());
  Clock::time_point now = Clock::now();
  if (usage < 0 || usage != listed.usage || now - listed.at >= kListAgain) {
    listed.usage = usage;
    listed.at = now;
    std::vector<pid_t> pids;
    int groupsLeft = 256;
    groupProcesses(listed.dir.get(), 8, &groupsLeft, &pids);
    long last = static_cast<long>(numberAt(lastPidFile_.get()));
    for (pid_t pid : pids) {
      if (cameAfter(pid, earliest.lastPid, last)) out.push_back(pid);
    }
    // What has left the groups is no candidate any more.
    std::sort(out.begin(), out.end());
    std::erase_if(seen_, [&](const auto& e) {
      return e.second.containerGroup == dir && !std::binary_search(out.begin(), out.end(), e.first);
    });
    return out;
  }
  for (const auto& [pid, seen] : seen_) {
    if (seen.containerGroup == dir) out.push_back(pid);
  }
  return out;
}

void ContainerPlacer::examine(pid_t pid, const std::string& dir, const Wanted& earliest,
                              const std::vector<Wanted>& wanted, uint64_t generation, std::vector<Found>* found) {
  std::optional<execrunner::ProcessStat> stat = execrunner::ReadProcessStat(pid);
  if (!stat || stat->start < earliest.startTicks) {
    seen_.erase(pid);
    return;
  }
  Seen& seen = seen_[pid];
  if (seen.generation == generation && seen.comm == stat->comm) return;  // this program looked at already
  seen = Seen{dir, stat->comm, generation};
  if (stat->comm.starts_with("runc:")) return;  // the runtime's own, not yet the command
  std::string line = commandLineStart(pid);
  // A program's name changes a moment before its arguments are in place:
  // none yet, and the process is looked at again.
  if (line.empty()) seen.generation = 0;
  for (const Wanted& w : wanted) {
    if (w.containerGroup == dir && line.find(w.mark) != std::string::npos) found->push_back(Found{w.mark, pid, stat->start});
  }
}

// --- ContainerGroup --------------------------------------------------------

ContainerGroup::ContainerGroup(std::shared_ptr<ContainerPlacer> placer, std::string containerGroup, std::string dir,
                               UniqueFd dirFd, std::string mark)
    : placer_(std::move(placer)), containerGroup_(std::move(containerGroup)), dir_(std::move(dir)),
      dirFd_(std::move(dirFd)), mark_(std::move(mark)) {}

std::shared_ptr<ContainerGroup> ContainerGroup::Make(std::shared_ptr<ContainerPlacer> placer, double statePid,
                                                     std::string_view containerId) {
  if (!placer) return nullptr;
  Result<std::string> containerGroup = containerGroupDir(statePid, containerId);
  if (!containerGroup) return nullptr;
  placer->sweepOnce(*containerGroup);
  Result<std::string> random = crypto::RandomBytes(8);
  const std::string& owner = execrunner::OwnOwnerName();
  if (!random || owner.empty()) return nullptr;
  std::string mark = std::string(kGroupPrefix) + owner + "-" + crypto::Hex(*random);
  std::string dir = *containerGroup + "/" + mark;
  if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    ::rmdir(dir.c_str());
    return nullptr;
  }
  std::shared_ptr<ContainerGroup> group(
      new ContainerGroup(std::move(placer), *containerGroup, dir, std::move(dirFd), std::move(mark)));
  // Before the client starts, so that its shell is among what comes after.
  group->made_ = ContainerPlacer::Clock::now();
  group->startTicks_ = bootTicksNow();
  group->lastPid_ = lastPid();
  return group;
}

ContainerGroup::~ContainerGroup() { Finish(false); }

void ContainerGroup::Started(int input) {
  started_ = ContainerPlacer::Clock::now();
  input_ = UniqueFd(::fcntl(input, F_DUPFD_CLOEXEC, 0));
  if (!input_) {
    (void)WriteAll(input, "\n");  // unplaced, but not held up
    return;
  }
  if (!placer_->wait(this)) letGo();
}

// Called once per run, under the placer's lock or before the placer knows
// the group.
void ContainerGroup::letGo() { (void)WriteAll(input_.get(), "\n"); }

void ContainerGroup::Finish(bool killed) {
  if (finished_) return;
  finished_ = true;
  placer_->leave(this);
  input_.reset();
  if (killed) kill();
  // Killed members go in a moment (in a paused container only once it
  // resumes); what a normal end left running keeps the group until it ends.
  if (::rmdir(dir_.c_str()) != 0 && errno == EBUSY) execrunner::RemoveGroupWhenEmpty(dir_);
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
