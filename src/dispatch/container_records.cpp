/*
 * Keeps per-container records in a map by Id, with a recency list that decides which goes first.
 * Each record holds its own place in that list, so both change together under the lock, while the
 * forget callback runs after it is released.
 */
#include "dispatch/container_records.h"

#include <utility>
#include <vector>

namespace vizidu::dispatch {

std::shared_ptr<ContainerPlacer> ContainerRecords::Seen(std::string_view name, std::string_view id) {
  std::vector<std::string> evicted;  // names whose activations go along
  // Dropped placers end (joining their thread) once the lock is released.
  std::vector<std::shared_ptr<ContainerPlacer>> dropped;
  std::shared_ptr<ContainerPlacer> placer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = records_.begin(); it != records_.end();) {
      // An empty id matches no record here, so everything under that name goes.
      if (it->second.name != name || it->first == id) {
        ++it;
        continue;
      }
      recent_.erase(it->second.place);
      dropped.push_back(std::move(it->second.placer));
      it = records_.erase(it);
    }
    if (!id.empty()) {
      std::string key(id);
      auto it = records_.find(key);
      if (it == records_.end()) {
        // The key goes into the list first because the new record stores its iterator.
        recent_.push_front(key);
        it = records_.emplace(key, record{std::string(name), std::nullopt, std::make_shared<ContainerPlacer>(),
                                          recent_.begin()})
                 .first;
      } else {
        it->second.name = name;
        // Splicing moves the node without invalidating the stored iterator.
        recent_.splice(recent_.begin(), recent_, it->second.place);
      }
      placer = it->second.placer;
      // With a bound of 2 and recency C, B, A, A goes.
      while (records_.size() > most_) {
        auto oldest = records_.find(recent_.back());
        evicted.push_back(std::move(oldest->second.name));
        dropped.push_back(std::move(oldest->second.placer));
        records_.erase(oldest);
        recent_.pop_back();
      }
    }
  }
  forget_(name, id);
  // The empty keepId drops everything cached under the evicted name.
  for (const std::string& gone : evicted) forget_(gone, "");
  return placer;
}

bool ContainerRecords::ShellLess(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(std::string(id));
  if (it == records_.end() || !it->second.shellLessSince) return false;
  // With five minutes, a mark aged 4:59 holds and one aged 5:00 does not.
  return Clock::now() - *it->second.shellLessSince < shellLessFor_;
}

void ContainerRecords::MarkShellLess(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = records_.find(std::string(id)); it != records_.end()) it->second.shellLessSince = Clock::now();
}

size_t ContainerRecords::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

}  // namespace vizidu::dispatch
