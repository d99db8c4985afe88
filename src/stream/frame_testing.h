#pragma once

// Whole frames written the simple way, as a client, a test or a benchmark
// writes them. The server answers through its Reply instead, which holds the
// output lock and splices DATA; these are no part of the library.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "stream/failure.h"
#include "stream/frame.h"

namespace vizidu::stream {

inline Result<void> WriteControl(int fd, uint64_t requestId, uint8_t opcode, const json::Value& v) {
  Result<std::string> payload = EncodeControl(v);
  if (!payload) return Fail(payload.error());
  return WriteFrame(fd, requestId, opcode, *payload);
}

// A DATA frame of data, copied behind its data header.
inline Result<void> WriteData(int fd, uint64_t requestId, std::string_view data, bool end) {
  if (data.size() > kMaxReadLength) return Fail(Error::plain(std::string(kOutgoingTooLarge)));
  std::string payload(kDataHeaderBytes, '\0');
  PutDataHeader(payload.data(), static_cast<uint32_t>(data.size()), end);
  payload.append(data);
  return WriteFrame(fd, requestId, kData, payload);
}

inline Result<void> WriteError(int fd, uint64_t requestId, std::string_view errnoName, std::string_view message) {
  return WriteControl(fd, requestId, kError, ErrorObject(errnoName, message));
}

}  // namespace vizidu::stream
