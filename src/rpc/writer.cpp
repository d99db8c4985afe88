/*
 * Data that does not fit flushes the buffer first, so bytes reach the descriptor in call order.
 */
#include "rpc/writer.h"

#include "base/fd.h"

namespace vizidu::rpc {

Result<void> Writer::Write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (buf_.size() + data.size() <= kBufferSize) {
    buf_.append(data);
    return {};
  }
  if (Result<void> r = Flush(); !r) return r;
  if (data.size() < kBufferSize) {
    buf_.append(data);
    return {};
  }
  if (Result<void> r = WriteAll(fd_, data); !r) {
    failed_ = r.error();
    return r;
  }
  return {};
}

Result<void> Writer::Flush() {
  if (failed_) return Fail(*failed_);
  if (buf_.empty()) return {};
  Result<void> r = WriteAll(fd_, buf_);
  // Emptied even on failure: part of it may already be out, and failed_ now stops later writes.
  buf_.clear();
  if (!r) failed_ = r.error();
  return r;
}

}  // namespace vizidu::rpc
