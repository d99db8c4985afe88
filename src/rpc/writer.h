#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vizidu::rpc {

// Buffered writing to a connection: small writes gather in a 4,096-byte
// buffer, large ones go out directly. The first failure sticks and is
// returned by every later call. Not thread-safe; callers that share one
// writer serialise it themselves.
class Writer {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

  Result<void> Write(std::string_view data);
  Result<void> Flush();

 private:
  int fd_;
  std::string buf_;
  std::optional<Error> failed_;
};

}  // namespace vizidu::rpc
