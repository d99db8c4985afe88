#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "execrunner/cgroup_fs.h"
#include "execrunner/run_group.h"

namespace vizidu::execrunner::testing {

// Run groups below this test process's own cgroup, used by every run while
// the object lives; nothing when the machine gives none (not root, no
// cgroup2), which available() tells.
class ScopedRunGroups {
 public:
  ScopedRunGroups() {
    Result<std::string> base = ownGroupDir(read("/proc/self/mountinfo"), read("/proc/self/cgroup"));
    if (!base || ::geteuid() != 0) return;
    Result<std::unique_ptr<RunGroups>> opened = RunGroups::Open(*base);
    if (!opened) return;
    groups_ = std::move(*opened);
    UseRunGroups(groups_.get());
  }
  ~ScopedRunGroups() {
    if (groups_) UseRunGroups(nullptr);
  }
  ScopedRunGroups(const ScopedRunGroups&) = delete;
  ScopedRunGroups& operator=(const ScopedRunGroups&) = delete;

  bool available() const { return groups_ != nullptr; }
  const RunGroups& groups() const { return *groups_; }

 private:
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<RunGroups> groups_;
};

}  // namespace vizidu::execrunner::testing
