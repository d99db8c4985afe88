#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::execrunner {

class GroupReaper;
class RunGroups;

// One run's control group, below its daemon's parent group. Made before the
// child starts; Kill reaches every process the run started, however it left
// its process group; Release, once the leader is reaped, removes the group at
// once when it is empty and otherwise as soon as it empties. An empty
// RunGroup stands for a run contained by its process group only. Move-only.
class RunGroup {
 public:
  RunGroup() = default;
  RunGroup(RunGroup&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), name_(std::move(o.name_)), dir_(std::move(o.dir_)),
        hasKillFile_(o.hasKillFile_) {}
  // A group that belongs to no RunGroups of this process (one a job's
  // monitor was given): killed like a run group, and Release only lets go
  // of it, leaving its removal to whoever made it. Fails with the bare errno
  // of duplicating dirFd.
  static Result<RunGroup> Adopt(int dirFd);
  RunGroup& operator=(RunGroup&& o) noexcept;
  ~RunGroup() { Release(); }

  explicit operator bool() const { return dir_.valid(); }
  // The group's directory, for starting a child into it; -1 when none.
  int fd() const { return dir_.get(); }
  // SIGKILL to every process in the group. Safe from any thread while the
  // group is held.
  void Kill() const;
  void Release();

 private:
  friend class RunGroups;
  RunGroup(const RunGroups* owner, std::string name, UniqueFd dir, bool hasKillFile)
      : owner_(owner), name_(std::move(name)), dir_(std::move(dir)), hasKillFile_(hasKillFile) {}

  const RunGroups* owner_ = nullptr;
  std::string name_;
  UniqueFd dir_;
  bool hasKillFile_ = true;
};

// A daemon's run groups: one parent group of its own, "vizidu-PID-START",
// below the daemon's group, and one group per run below that. A parent's
// name says which process made it, so a daemon that starts removes exactly
// the groups of daemons that are gone, never those of one that runs
// (daemons in another pid namespace are outside this rule). Thread-safe.
class RunGroups {
 public:
  // Makes the parent group below base (the daemon's own group), checks that
  // a child can start inside a group there, removes the groups that daemons
  // now gone left below base, and starts the reaper. The error says why runs
  // cannot have groups.
  static Result<std::unique_ptr<RunGroups>> Open(const std::string& base);
  // Kills what still runs in its groups and removes them and the parent.
  // Runs must be over by then.
  ~RunGroups();

  // A fresh group for one run, or why it cannot be made (the run then goes
  // by its process group alone).
  Result<RunGroup> Make() const;
  // The parent group's directory.
  const std::string& Parent() const { return parent_; }
  // Removes the group at path (one of these or another, with the groups
  // below it) now when it is empty, else by the reaper once it empties.
  void RemoveWhenEmpty(const std::string& path) const;

 private:
  friend class RunGroup;
  RunGroups(std::string parent, UniqueFd dir, bool hasKillFile, std::unique_ptr<GroupReaper> reaper);
  void sweep(const std::string& base) const;
  void release(const std::string& name) const;

  std::string parent_;
  UniqueFd dir_;
  bool hasKillFile_;
  std::unique_ptr<GroupReaper> reaper_;
  mutable std::atomic<unsigned long long> next_{0};
};

// Sets up the run groups of this daemon below its own group and makes every
// later run use them. Called once at start-up, before any run; on failure
// runs are contained by their process group only, and the error says why.
Result<void> EnableRunGroups();

// RemoveWhenEmpty through the groups in use, or where there are none through
// a reaper of its own, started on first need (groups that container runs
// make below a container's). Thread-safe.
void RemoveGroupWhenEmpty(const std::string& path);
// Waits until what RemoveGroupWhenEmpty gave its own reaper has gone, or
// until; true when nothing is left. For a process without run groups that
// is about to exit: once it has gone, only a later process's sweep would
// remove them.
bool AwaitGroupsRemoved(std::chrono::steady_clock::time_point until);

// The groups runs use now; null when there are none. UseRunGroups replaces
// them (for tests; the caller keeps ownership and must reset it before
// the groups go).
const RunGroups* ActiveRunGroups();
void UseRunGroups(const RunGroups* groups);

}  // namespace vizidu::execrunner
