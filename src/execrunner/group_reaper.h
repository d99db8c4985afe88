#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::execrunner {

// Removes control groups that still hold processes once they empty: one
// thread, woken by the kernel's change notice on each group's cgroup.events
// (inotify), and trying once a second a group it could not watch, however
// busy the thread is with the others.
//
// Thread-safe: Watch may be called from any thread.
class GroupReaper {
 public:
  static Result<std::unique_ptr<GroupReaper>> Start();
  // Stops the thread; groups still watched stay as they are.
  ~GroupReaper();
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;

  // Removes the group at path as soon as nothing runs in it any more; then,
  // when alsoParent is not empty, tries to remove that (empty) group too.
  void Watch(std::string path, std::string alsoParent);
  // Waits until every group given to Watch has been removed, or until; true
  // when none is left. For a process about to exit, whose groups would
  // otherwise wait for a later process to sweep them.
  bool AwaitNoneLeft(std::chrono::steady_clock::time_point until);

 private:
  struct Entry {
    std::string path;
    std::string alsoParent;
  };

  GroupReaper(UniqueFd inotify, UniqueFd wake) : inotify_(std::move(inotify)), wake_(std::move(wake)) {}
  void loop();
  void adopt(Entry e);
  void readEvents();
  int untilRetry() const;
  static bool removed(const Entry& e);
  bool removedCounted(const Entry& e);

  UniqueFd inotify_;
  UniqueFd wake_;  // an eventfd: new entries, or stop
  std::mutex mu_;
  std::vector<Entry> incoming_;  // guarded by mu_
  bool stop_ = false;            // guarded by mu_
  size_t left_ = 0;              // guarded by mu_: given to Watch, not yet removed
  std::condition_variable noneLeft_;
  // The reaper thread's own:
  std::unordered_map<int, Entry> watched_;  // by watch descriptor
  std::vector<Entry> unwatched_;            // retried once a second
  std::chrono::steady_clock::time_point nextRetry_;  // of unwatched_
  std::thread thread_;
};

}  // namespace vizidu::execrunner
