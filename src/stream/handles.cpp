#include <utility>

#include "stream/server.h"

namespace vizidu::stream {

std::shared_ptr<HandleEntry> Server::getHandle(uint64_t number) {
  std::lock_guard<std::mutex> lock(handlesMu_);
  auto it = handles_.find(number);
  if (it == handles_.end()) return nullptr;
  return it->second;
}

uint64_t Server::addHandle(std::shared_ptr<HandleEntry> entry) {
  std::lock_guard<std::mutex> lock(handlesMu_);
  uint64_t number = ++nextHandle_;
  handles_.emplace(number, std::move(entry));
  return number;
}

std::shared_ptr<HandleEntry> Server::removeHandle(uint64_t number) {
  std::lock_guard<std::mutex> lock(handlesMu_);
  auto it = handles_.find(number);
  if (it == handles_.end()) return nullptr;
  std::shared_ptr<HandleEntry> entry = std::move(it->second);
  handles_.erase(it);
  return entry;
}

void Server::cleanupAll() {
  std::map<uint64_t, std::shared_ptr<HandleEntry>> taken;
  {
    std::lock_guard<std::mutex> lock(handlesMu_);
    taken.swap(handles_);
  }
  // Descriptors close as the entries go, outside the lock; one that a READ
  // still holds closes when that READ lets go of it.
  taken.clear();
}

}  // namespace vizidu::stream
