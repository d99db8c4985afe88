#include "execrunner/cgroup_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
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
  if (root == "/") return group == "/" ? "" : group;
  if (group == root) return "";
  if (group.starts_with(root) && group[root.size()] == '/') return group.substr(root.size());
  return std::nullopt;
}

std::optional<std::string> groupLine(std::string_view procCgroup) {
  while (!procCgroup.empty()) {
    size_t nl = procCgroup.find('\n');
    std::string_view line = procCgroup.substr(0, nl);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (nl == std::string_view::npos) break;
    procCgroup.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

template <class T>
bool parseNumber(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

Result<std::string> ownGroupDir(std::string_view mountinfo, std::string_view procCgroup) {
  std::optional<std::string> group = groupLine(procCgroup);
  if (!group || group->empty() || group->front() != '/') {
    return Fail(Error::plain("this process has no cgroup2 group"));
  }
  bool mounted = false;
  while (!mountinfo.empty()) {
    size_t nl = mountinfo.find('\n');
    std::vector<std::string_view> f = splitFields(mountinfo.substr(0, nl));
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
    mounted = true;
    if (std::optional<std::string> rest = belowRoot(unescapeMountField(f[3]), *group)) {
      return unescapeMountField(f[4]) + *rest;
    }
  }
  if (!mounted) return Fail(Error::plain("no cgroup2 file system is mounted"));
  return Fail(Error::plain("the group " + *group + " is outside every cgroup2 mount"));
}

Result<std::string> CgroupDirOf(pid_t pid) {
  Result<std::string> mountinfo = ReadFile("/proc/self/mountinfo");
  if (!mountinfo) return Fail(mountinfo.error());
  Result<std::string> cgroup = ReadFile(pid == 0 ? "/proc/self/cgroup" : "/proc/" + std::to_string(pid) + "/cgroup");
  if (!cgroup) return Fail(cgroup.error());
  return ownGroupDir(*mountinfo, *cgroup);
}

bool WriteCgroupControl(int dirFd, const char* file, std::string_view value) {
  UniqueFd fd(::openat(dirFd, file, O_WRONLY | O_CLOEXEC));
  return fd && WriteAll(fd.get(), value).has_value();
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // Fields after the name start with the third, the state.
  std::vector<std::string_view> f = splitFields(std::string_view(*stat).substr(paren + 2));
  unsigned long long start = 0;
  if (f.size() < 20 || !parseNumber(f[19], &start)) return std::nullopt;
  return start;
}

std::string ownerGroupName(pid_t pid, unsigned long long start) {
  return "vizidu-" + std::to_string(pid) + "-" + std::to_string(start);
}

bool parseOwnerGroupName(std::string_view name, pid_t* pid, unsigned long long* start) {
  if (!name.starts_with("vizidu-")) return false;
  name.remove_prefix(7);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return parseNumber(name.substr(0, dash), pid) && parseNumber(name.substr(dash + 1), start);
}

void KillCgroup(int dirFd, bool hasKillFile) {
  if (hasKillFile && WriteCgroupControl(dirFd, "cgroup.kill", "1")) return;
  killGroupByFreezing(dirFd);
}

void killGroupByFreezing(int dirFd, pid_t spare) {
  // Frozen members cannot fork; SIGKILL still reaches them. A member that
  // forked before the freeze took hold shows up in a later round.
  (void)WriteCgroupControl(dirFd, "cgroup.freeze", "1");
  for (int round = 0; round < 200; ++round) {
    UniqueFd procs(::openat(dirFd, "cgroup.procs", O_RDONLY | O_CLOEXEC));
    std::string text;
    char buf[4096];
    for (ssize_t got; procs && (got = ReadSome(procs.get(), buf, sizeof buf)) > 0;) text.append(buf, got);
    bool any = false;
    for (std::string_view rest = text; !rest.empty();) {
      size_t nl = rest.find('\n');
      pid_t pid = 0;
      if (parseNumber(rest.substr(0, nl), &pid) && pid > 0 && pid != spare) any = ::kill(pid, SIGKILL) == 0 || any;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)WriteCgroupControl(dirFd, "cgroup.freeze", "0");
}

bool removeGroupTree(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  if (errno != EBUSY && errno != ENOTEMPTY) return false;
  Result<Directory> dir = Directory::Open(path);
  if (!dir) return false;
  Result<std::vector<std::string>> names = dir->Names();
  if (!names) return false;
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      (void)removeGroupTree(path + "/" + name);
    }
  }
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace vizidu::execrunner
