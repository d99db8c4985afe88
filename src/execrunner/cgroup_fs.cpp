/*
 * Finds, reads and controls cgroup2 groups through /proc and the cgroup file system. A process's
 * group path comes from its /proc cgroup file, and dirBelowMount joins it to a cgroup2 mount taken
 * from mountinfo to get a directory. Group names carry a pid and a start time, so NamesGoneOwner
 * can tell a group whose owner has ended even after the pid is reused. Killing goes through
 * cgroup.kill or, failing that, freeze and signal; removeGroupTree then needs groups without live
 * members.
 */
#include "execrunner/cgroup_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"

namespace vizidu::execrunner {
namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    size_t blank = line.find(' ');
    // A blank at position 0 means a run of blanks, which yields no empty field.
    if (blank != 0) fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return fields;
}

// mountinfo writes blank, tab, newline and backslash as three octal digits.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4) {
      // For \040 this gives 0*64 + 4*8 + 0 = 32, a blank. The length test above keeps the three
      // digits inside the string.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the group path lies below a cgroup2 mount whose root is root.
std::optional<std::string> belowRoot(const std::string& root, const std::string& group) {
  // Mount point and remainder are simply joined, so the root group must add nothing, not a second
  // slash.
  if (root == "/") return group == "/" ? "" : group;
  if (group == root) return "";
  // group is longer than root here, as equality was handled above, so the index is in range. The
  // slash test keeps "/ab" from counting as below "/a".
  if (group.starts_with(root) && group[root.size()] == '/') return group.substr(root.size());
  return std::nullopt;
}

std::optional<std::string> groupLine(std::string_view procCgroup) {
  while (!procCgroup.empty()) {
    size_t nl = procCgroup.find('\n');
    std::string_view line = procCgroup.substr(0, nl);
    // In /proc/PID/cgroup the cgroup2 entry is the one with hierarchy 0 and no controllers:
    // "0::/user.slice" gives "/user.slice".
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    procCgroup.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

template <class T>
bool parseNumber(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text has to be the number: "12x" and "" are refused. A minus sign is accepted for
  // signed types, so callers check the range.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

namespace {

// Whether a group path climbs out of where it is taken from: one outside this
// process's cgroup namespace reads "/../x".
bool climbs(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    // Whole components are compared, so a group named "..x" does not count as climbing.
    if (path.substr(at, slash - at) == "..") return true;
    at = slash + 1;
  }
  return false;
}

// Takes the first cgroup2 mount that can reach the group. mounted only decides which error is
// given when none does.
Result<std::string> dirBelowMount(std::string_view mountinfo, const std::string& group) {
  if (group.empty() || group.front() != '/') return Fail(Error::plain("this process has no cgroup2 group"));
  bool mounted = false;
  while (!mountinfo.empty()) {
    size_t nl = mountinfo.find('\n');
    std::vector<std::string_view> f = splitFields(mountinfo.substr(0, nl));
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    // A mountinfo line has six fixed fields, then any number of optional ones, then "-" and the
    // file system type. Field 3 is the root within the file system and field 4 the mount point, so
    // a dash found at 6 or later guarantees both exist.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
    mounted = true;
    std::optional<std::string> rest = belowRoot(unescapeMountField(f[3]), group);
    // Joining a path with ".." to the mount point would name a directory outside the mount, so
    // such a mount is passed over.
    if (rest && !climbs(*rest)) return unescapeMountField(f[4]) + *rest;
  }
  if (!mounted) return Fail(Error::plain("no cgroup2 file system is mounted"));
  return Fail(Error::plain("the group " + group + " is outside every cgroup2 mount"));
}

}  // namespace

Result<std::string> ownGroupDir(std::string_view mountinfo, std::string_view procCgroup) {
  std::optional<std::string> group = groupLine(procCgroup);
  // Without a cgroup2 line the group is empty, which dirBelowMount turns into its "no cgroup2
  // group" error.
  return dirBelowMount(mountinfo, group.value_or(""));
}

Result<std::string> CgroupPathOf(pid_t pid) {
  // pid 0 stands for the calling process.
  Result<std::string> cgroup = ReadFile(pid == 0 ? "/proc/self/cgroup" : "/proc/" + std::to_string(pid) + "/cgroup");
  if (!cgroup) return Fail(cgroup.error());
  std::optional<std::string> group = groupLine(*cgroup);
  if (!group || group->empty() || group->front() != '/') {
    return Fail(Error::plain("process " + std::to_string(pid) + " has no cgroup2 group"));
  }
  return std::move(*group);
}

Result<std::string> CgroupDirOfPath(std::string_view path) {
  // The caller's own mount table is used, whichever process the path came from, since the
  // directory is to be opened from here.
  Result<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  if (!mountinfo) return Fail(mountinfo.error());
  return dirBelowMount(*mountinfo, std::string(path));
}

Result<std::string> CgroupDirOf(pid_t pid) {
  Result<std::string> path = CgroupPathOf(pid);
  if (!path) return Fail(path.error());
  return CgroupDirOfPath(*path);
}

Result<std::vector<pid_t>> CgroupProcs(int dirFd) {
  UniqueFd fd(::openat(dirFd, "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::path("open", "cgroup.procs", errno));
  std::string text;
  char buf[16384];
  // Reads to the end, because the member list can be longer than one buffer.
  for (;;) {
    ssize_t got = ReadSome(fd.get(), buf, sizeof buf);
    if (got < 0) return Fail(Error::path("read", "cgroup.procs", errno));
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  std::vector<pid_t> pids;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    pid_t pid = 0;
    // The kernel lists members outside the reader's pid namespace as 0. They must not get through:
    // kill with pid 0 would signal the caller's own process group.
    if (parseNumber(rest.substr(0, nl), &pid) && pid > 0) pids.push_back(pid);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return pids;
}

bool WriteCgroupControl(int dirFd, const char* file, std::string_view value) {
  // Opened without O_CREAT, so a control file the kernel does not offer gives false.
  UniqueFd fd(::openat(dirFd, file, O_WRONLY | O_CLOEXEC));
  return fd && WriteAll(fd.get(), value).has_value();
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];  // the name is at most 64 bytes, the numbers before field 22 a few hundred
  ssize_t got = ReadSome(fd.get(), buf, sizeof buf);
  if (got <= 0) return std::nullopt;
  std::string_view stat(buf, static_cast<size_t>(got));
  size_t open = stat.find('(');
  // The name may itself hold blanks and parentheses, so the last ")" ends it: "7 (a) b) S 1" has
  // the name "a) b".
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 2 > stat.size()) {
    return std::nullopt;
  }
  // Fields after the name start with the third, the state.
  std::vector<std::string_view> f = splitFields(stat.substr(close + 2));
  ProcessStat out;
  // f[0] is field 3, so f[19] is field 22, the start time in clock ticks since boot.
  if (f.size() < 20 || !parseNumber(f[19], &out.start)) return std::nullopt;
  out.comm.assign(stat.substr(open + 1, close - open - 1));
  return out;
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  std::optional<ProcessStat> stat = ReadProcessStat(pid);
  if (!stat) return std::nullopt;
  return stat->start;
}

std::string OwnerGroupName(pid_t pid, unsigned long long start) {
  return "vizidu-" + std::to_string(pid) + "-" + std::to_string(start);
}

// Inverse of OwnerGroupName: "vizidu-42-9000" gives 42 and 9000. The pid ends at the first dash,
// so it cannot be negative. On false, *pid may already have been written.
bool ParseOwnerGroupName(std::string_view name, pid_t* pid, unsigned long long* start) {
  if (!name.starts_with("vizidu-")) return false;
  name.remove_prefix(7);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return parseNumber(name.substr(0, dash), pid) && parseNumber(name.substr(dash + 1), start);
}

const std::string& OwnOwnerName() {
  // A process's pid and start time never change (a fork's child is another
  // process and asks anew).
  static thread_local std::pair<pid_t, std::string> own{0, ""};
  // Catches a fork: the child inherits the cached pair but has another pid. A failed lookup is
  // cached as an empty name until the pid changes.
  if (own.first != ::getpid()) {
    std::optional<unsigned long long> start = ProcessStartTime(::getpid());
    own = {::getpid(), start ? OwnerGroupName(::getpid(), *start) : ""};
  }
  return own.second;
}

bool NamesGoneOwner(std::string_view name) {
  pid_t pid = 0;
  unsigned long long start = 0;
  // An empty optional differs from any number, so a pid without a readable stat counts as gone, as
  // does one now held by a process with another start time. A name of another form is never
  // reported as gone.
  return ParseOwnerGroupName(name, &pid, &start) && ProcessStartTime(pid) != start;
}

void KillCgroup(int dirFd, bool hasKillFile) {
  // The freezing path is also taken when cgroup.kill is there but the write fails.
  if (hasKillFile && WriteCgroupControl(dirFd, "cgroup.kill", "1")) return;
  killGroupByFreezing(dirFd);
}

// spare is never signalled and does not count as a remaining member, so the loop can end while it
// lives; thawing the group at the end lets it run on.
void killGroupByFreezing(int dirFd, pid_t spare) {
  // Frozen members cannot fork; SIGKILL still reaches them. A member that
  // forked before the freeze took hold shows up in a later round.
  (void)WriteCgroupControl(dirFd, "cgroup.freeze", "1");
  // At most 200 rounds with 5 ms of sleep each, so about one second of waiting even if members do
  // not go away.
  for (int round = 0; round < 200; ++round) {
    Result<std::vector<pid_t>> procs = CgroupProcs(dirFd);
    bool any = false;
    for (pid_t pid : procs ? *procs : std::vector<pid_t>()) {
      // kill must stand left of ||: the other way round, the first success would skip the signal
      // for the rest of the list.
      if (pid != spare) any = ::kill(pid, SIGKILL) == 0 || any;
    }
    // Also ends the loop when the member list cannot be read, as that counts as an empty list.
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)WriteCgroupControl(dirFd, "cgroup.freeze", "0");
}

bool removeGroupTree(const std::string& path) {
  // A cgroup directory can be removed with its control files still in it, but not with child
  // groups or live members. One already gone counts as removed.
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  if (errno != EBUSY && errno != ENOTEMPTY) return false;
  Result<Directory> dir = Directory::Open(path);
  if (!dir) return false;
  Result<std::vector<std::string>> names = dir->Names();
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat st;
    // Only real directories are descended into; symbolic links are not followed.
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      (void)removeGroupTree(path + "/" + name);
    }
  }
  // Failures among the children are ignored above because a child that is left makes this rmdir
  // fail too.
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace vizidu::execrunner
