#include "execrunner/run_group.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "execrunner/cgroup_fs.h"
#include "execrunner/clone_start.h"
#include "execrunner/group_reaper.h"

namespace vizidu::execrunner {
namespace {

std::atomic<const RunGroups*> active{nullptr};

UniqueFd openGroupDir(int at, const std::string& name) {
  return UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Whether a child can start inside a group below dir. The trial child has
// no descriptors to take, so it fails before any exec and is reaped at once;
// what counts is that clone3 put it there.
Result<void> tryStartIn(int dir, const std::string& parent) {
  const std::string name = "trial";
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::path("mkdir", parent + "/" + name, errno));
  }
  UniqueFd group = openGroupDir(dir, name);
  if (!group) return Fail(Error::path("open", parent + "/" + name, errno));
  ChildPlan nothing;
  Result<ClonedChild> out = cloneStart(nothing, group.get());
  group.reset();
  (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  if (out || ChildFailed(out.error())) return {};
  // The system call's own number, without its name: the operation is named here.
  return Fail(Error::path("clone3 into", parent + "/" + name, *out.error().findClass(Error::Class::kErrno)));
}

}  // namespace

RunGroup& RunGroup::operator=(RunGroup&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    name_ = std::move(o.name_);
    dir_ = std::move(o.dir_);
    hasKillFile_ = o.hasKillFile_;
  }
  return *this;
}

Result<RunGroup> RunGroup::Adopt(int dirFd) {
  UniqueFd dir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Fail(Error::fromErrno(errno));
  bool hasKillFile = ::faccessat(dir.get(), "cgroup.kill", F_OK, 0) == 0;
  return RunGroup(nullptr, "", std::move(dir), hasKillFile);
}

void RunGroup::Kill() const {
  if (dir_) KillCgroup(dir_.get(), hasKillFile_);
}

void RunGroup::Release() {
  if (owner_ == nullptr) {
    dir_.reset();
    return;
  }
  dir_.reset();
  std::exchange(owner_, nullptr)->release(name_);
}

RunGroups::RunGroups(std::string parent, UniqueFd dir, bool hasKillFile, std::unique_ptr<GroupReaper> reaper)
    : parent_(std::move(parent)), dir_(std::move(dir)), hasKillFile_(hasKillFile), reaper_(std::move(reaper)) {}

RunGroups::~RunGroups() {
  reaper_.reset();
  Result<Directory> dir = Directory::Open(parent_);
  Result<std::vector<std::string>> names = dir ? dir->Names() : Fail(dir.error());
  for (const std::string& name : names ? *names : std::vector<std::string>()) {
    UniqueFd group = openGroupDir(dir_.get(), name);
    if (!group) continue;
    KillCgroup(group.get(), hasKillFile_);
    for (int i = 0; i < 400 && !removeGroupTree(parent_ + "/" + name); ++i) ::usleep(5000);
  }
  (void)::rmdir(parent_.c_str());
}

Result<std::unique_ptr<RunGroups>> RunGroups::Open(const std::string& base) {
  if (OwnOwnerName().empty()) return Fail(Error::plain("this process's start time cannot be read from /proc"));
  std::string parent = base + "/" + OwnOwnerName();
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Error::path("mkdir", parent, errno));
  UniqueFd dir = openGroupDir(AT_FDCWD, parent);
  if (!dir) return Fail(Error::path("open", parent, errno));
  Result<void> trial = tryStartIn(dir.get(), parent);
  Result<std::unique_ptr<GroupReaper>> reaper = trial ? GroupReaper::Start() : Fail(trial.error());
  if (!reaper) {
    dir.reset();
    (void)::rmdir(parent.c_str());
    return Fail(reaper.error());
  }
  bool hasKillFile = ::faccessat(dir.get(), "cgroup.kill", F_OK, 0) == 0;
  std::unique_ptr<RunGroups> groups(new RunGroups(parent, std::move(dir), hasKillFile, std::move(*reaper)));
  groups->sweep(base);
  return groups;
}

Result<RunGroup> RunGroups::Make() const {
  std::string name = "run-" + std::to_string(++next_);
  if (::mkdirat(dir_.get(), name.c_str(), 0755) != 0) return Fail(Error::path("mkdir", parent_ + "/" + name, errno));
  UniqueFd group = openGroupDir(dir_.get(), name);
  if (!group) {
    Error why = Error::path("open", parent_ + "/" + name, errno);
    (void)::unlinkat(dir_.get(), name.c_str(), AT_REMOVEDIR);
    return Fail(std::move(why));
  }
  return RunGroup(this, std::move(name), std::move(group), hasKillFile_);
}

void RunGroups::RemoveWhenEmpty(const std::string& path) const {
  if (!removeGroupTree(path)) reaper_->Watch(path, "");
}

namespace {

// The reaper of a process without run groups of its own (a job's monitor),
// started on first need and kept for the process's life, like the run
// groups' own.
std::atomic<GroupReaper*> ownReaper{nullptr};

GroupReaper* startOwnReaper() {
  static GroupReaper* const own = [] {
    Result<std::unique_ptr<GroupReaper>> started = GroupReaper::Start();
    GroupReaper* r = started ? started->release() : nullptr;
    ownReaper.store(r);
    return r;
  }();
  return own;
}

}  // namespace

void RemoveGroupWhenEmpty(const std::string& path) {
  if (const RunGroups* groups = ActiveRunGroups()) return groups->RemoveWhenEmpty(path);
  if (removeGroupTree(path)) return;
  if (GroupReaper* own = startOwnReaper()) own->Watch(path, "");
}

bool AwaitGroupsRemoved(std::chrono::steady_clock::time_point until) {
  GroupReaper* own = ownReaper.load();
  return !own || own->AwaitNoneLeft(until);
}

void RunGroups::release(const std::string& name) const {
  if (::unlinkat(dir_.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  reaper_->Watch(parent_ + "/" + name, "");
}

// Parent groups of daemons that are gone: their empty groups go now, the
// others once they empty, and the parent with the last of them.
void RunGroups::sweep(const std::string& base) const {
  Result<Directory> dir = Directory::Open(base);
  if (!dir) return;
  Result<std::vector<std::string>> names = dir->Names();
  if (!names) return;
  for (const std::string& name : *names) {
    std::string owner = base + "/" + name;
    if (owner == parent_ || !NamesGoneOwner(name)) continue;
    Result<Directory> runs = Directory::Open(owner);
    Result<std::vector<std::string>> children = runs ? runs->Names() : Fail(runs.error());
    if (!children) continue;
    for (const std::string& child : *children) {
      struct stat st;
      if (::fstatat(runs->fd(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!removeGroupTree(owner + "/" + child)) reaper_->Watch(owner + "/" + child, owner);
    }
    (void)::rmdir(owner.c_str());
  }
}

Result<void> EnableRunGroups() {
  Result<std::string> base = CgroupDirOf(0);
  if (!base) return Fail(base.error());
  Result<std::unique_ptr<RunGroups>> groups = RunGroups::Open(*base);
  if (!groups) return Fail(groups.error());
  // Kept for the daemon's life, never destroyed: runs may be under way on
  // other threads whenever the process ends.
  active.store(groups->release());
  return {};
}

const RunGroups* ActiveRunGroups() { return active.load(); }

void UseRunGroups(const RunGroups* groups) { active.store(groups); }

}  // namespace vizidu::execrunner
