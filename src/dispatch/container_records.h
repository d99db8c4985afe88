#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dispatch/container_group.h"

namespace vizidu::dispatch {

// What the daemon remembers of each container it has run in, one record per
// container Id: the name it was last inspected by (which ties the container's
// cached activations to it), whether it has no sh, and its placer (what
// placing shells has taught there: the time they take to appear, whether
// placement fails there). Everything comes in through Seen, the one path by
// which an inspection's outcome reaches this state.
//
// A container can gain sh (a package installed, a file copied in), so the
// mark that it has none holds for shellLessFor after it was set, whatever
// happens meanwhile; the first run after that goes through the shell again
// and, where there is still none, sets it again.
//
// Bounded: at most `most` records, the least recently seen going first. A
// record goes, and the activations tied to it with it (forget), when its
// container is seen gone or its name is seen leading to another container,
// or when it is the least recently seen one past the bound. A record that
// goes is only something to learn again: no run's outcome depends on it.
//
// Thread-safe; forget is called without the records' lock held.
class ContainerRecords {
 public:
  // Drops the cached activations of the container runs named name whose
  // container Id is not keepId (all of them for an empty keepId).
  using Forget = std::function<void(std::string_view name, std::string_view keepId)>;

  // A node runs dozens of containers at once, hundreds in a day where each
  // job makes its own; a record is a few hundred bytes.
  static constexpr size_t kMostRecords = 256;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kShellLessFor{5};

  explicit ContainerRecords(Forget forget, size_t most = kMostRecords, Clock::duration shellLessFor = kShellLessFor)
      : forget_(std::move(forget)), most_(most), shellLessFor_(shellLessFor) {}

  // An inspection of name found the container id (empty: no such
  // container). The records of other containers by that name go; id's is
  // made or becomes the most recent. Its placer, null for an empty id.
  std::shared_ptr<ContainerPlacer> Seen(std::string_view name, std::string_view id);

  // Whether the container id has no sh (its engine said so within
  // shellLessFor), and marking it so, afresh; marking a container without a
  // record makes none.
  bool ShellLess(std::string_view id);
  void MarkShellLess(std::string_view id);

  size_t Size();

 private:
  struct record {
    std::string name;
    std::optional<Clock::time_point> shellLessSince;
    std::shared_ptr<ContainerPlacer> placer;
    std::list<std::string>::iterator place;  // in recent_
  };

  const Forget forget_;
  const size_t most_;
  const Clock::duration shellLessFor_;
  std::mutex mu_;
  std::list<std::string> recent_;                    // Ids, most recent first; GUARDED_BY(mu_)
  std::unordered_map<std::string, record> records_;  // by Id; GUARDED_BY(mu_)
};

}  // namespace vizidu::dispatch
