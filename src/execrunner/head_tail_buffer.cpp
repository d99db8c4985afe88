/*
 * Fills the head first and sends the rest to a tail that is cut back as it grows, from which Text
 * rebuilds or abridges the stream.
 */
#include "execrunner/head_tail_buffer.h"

#include <algorithm>

namespace vizidu::execrunner {

void HeadTailBuffer::Append(std::string_view data) {
  total_ += data.size();
  size_t toHead = std::min(kKeep - head_.size(), data.size());
  head_.append(data.substr(0, toHead));
  tail_.append(data.substr(toHead));
  if (tail_.size() > kLimit) tail_.erase(0, tail_.size() - kKeep);
}

std::string HeadTailBuffer::Text() const {
  if (total_ <= kLimit) return head_ + tail_;
  std::string out = head_;
  if (out.back() != '\n') out.push_back('\n');
  out += "[... " + std::to_string(total_ - 2 * kKeep) + " bytes left out ...]\n";
  // The tail can have grown past kKeep since its last cut.
  out.append(tail_, tail_.size() - kKeep, kKeep);
  return out;
}

}  // namespace vizidu::execrunner
