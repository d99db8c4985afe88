#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::stream {

// Header: payload length (u32), request ID (u64), opcode (u8), big-endian.
inline constexpr size_t kHeaderBytes = 13;
// The largest payload in either direction: a data header plus 16 MiB of data.
inline constexpr size_t kMaxFrameBytes = 16777224;
inline constexpr size_t kDataHeaderBytes = 8;
inline constexpr size_t kMaxReadLength = kMaxFrameBytes - kDataHeaderBytes;
// Error messages are cut to this many bytes before they are encoded.
inline constexpr size_t kMaxErrorMessage = 65536;

enum Opcode : uint8_t {
  kHello = 1,
  kHelloOk = 2,
  kOpen = 3,
  kOpenOk = 4,
  kRead = 5,
  kData = 6,
  kStat = 7,
  kStatOk = 8,
  kList = 9,
  kListOk = 10,
  kClose = 11,
  kCloseOk = 12,
  kError = 13,
  kPing = 14,
  kPong = 15,
};

struct Frame {
  uint64_t RequestID = 0;
  uint8_t Opcode = 0;
  std::string Payload;
};

// The text of a clean end of input, between two frames.
inline constexpr std::string_view kEndOfInput = "EOF";
// True for the error ReadFrame returns when the input ends between frames.
bool IsEndOfInput(const Error& e);

// Reads one frame. A declared length over kMaxFrameBytes fails before any
// payload byte is read. Input that ends before the first header byte gives the
// end-of-input error, inside a frame "unexpected EOF". Never returns a partial
// frame. Thread-compatible: one reader per descriptor.
Result<Frame> ReadFrame(int fd);

// Writes one frame with a single gathering write where the kernel takes it
// whole. Payloads over kMaxFrameBytes fail and nothing is written. Callers
// that share fd between threads must serialise whole calls.
Result<void> WriteFrame(int fd, uint64_t requestId, uint8_t opcode, std::string_view payload);

// Encodes v as a control payload: compact, members in byte order, < > & and
// U+2028/U+2029 escaped. Fails (writing nothing) for values JSON cannot hold.
Result<std::string> EncodeControl(const json::Value& v);

// Fills the 13-byte frame header.
void PutFrameHeader(char* out, uint32_t length, uint64_t requestId, uint8_t opcode);
// Fills the 8-byte data header at the front of a DATA payload.
void PutDataHeader(char* out, uint32_t count, bool end);

// The ERROR payload: {"errno": name, "message": first 64 KiB of message}.
json::Value ErrorObject(std::string_view errnoName, std::string_view message);

// The payload as a JSON object: empty and null are the empty object; any
// other non-object, or malformed text, is the JSON reader's error.
Result<json::Value> DecodeControl(const Frame& frame);

}  // namespace vizidu::stream
