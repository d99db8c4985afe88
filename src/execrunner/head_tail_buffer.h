#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vizidu::execrunner {

// Keeps a stream whole up to kLimit bytes; beyond that only the first and the
// last kKeep bytes, so a runaway writer cannot grow the daemon's memory.
class HeadTailBuffer {
 public:
  static constexpr size_t kKeep = 32 * 1024;
  static constexpr size_t kLimit = 2 * kKeep;

  void Append(std::string_view data);
  // The collected text; when bytes were dropped, head and tail are joined by
  // one line that says how many.
  std::string Text() const;

 private:
  std::string head_;  // the first kKeep bytes
  std::string tail_;  // what follows; trimmed to its last kKeep bytes whenever it passes kLimit
  size_t total_ = 0;
};

}  // namespace vizidu::execrunner
