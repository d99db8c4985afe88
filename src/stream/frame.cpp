/*
 * Converts between frames and the bytes on a descriptor. ReadFrame takes the header and then the
 * payload through readExact, checking the declared length in between; WriteFrame puts a header
 * built on the stack and the caller's payload into one gathered write. No state is kept between
 * calls, so the position in the stream lives in the descriptor alone. After a failed read the
 * stream may stand inside a frame, and a further ReadFrame would take payload bytes for a header.
 */
#include "stream/frame.h"

#include <sys/uio.h>

#include "base/fd.h"
#include "stream/failure.h"

namespace vizidu::stream {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected EOF";

void putU32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
}

void putU64(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
}

// Big-endian, so 00 00 01 02 gives 258. Without the unsigned cast a byte such as 0xff could
// sign-extend and set every higher bit.
uint64_t getBE(const char* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

// Reads exactly len bytes. *got tells how many arrived before a failure, so
// the caller can tell a clean end from a cut one.
Result<void> readExact(int fd, char* buf, size_t len, size_t* got) {
  *got = 0;
  while (*got < len) {
    // A count or -errno, not a Result: this runs twice per frame on the
    // session's one reader, and only a failure is worth an Error.
    ssize_t n = ReadSome(fd, buf + *got, len - *got);
    if (n < 0) return Fail(Error::syscall("read", static_cast<int>(-n)));
    if (n == 0) return Fail(Error::plain(std::string(*got == 0 ? kEndOfInput : kUnexpectedEnd)));
    *got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool IsEndOfInput(const Error& e) { return e.cls() == Error::Class::kPlain && e.text() == kEndOfInput; }

Result<Frame> ReadFrame(int fd) {
  char header[kHeaderBytes];
  size_t got = 0;
  if (Result<void> r = readExact(fd, header, kHeaderBytes, &got); !r) return Fail(r.error());
  uint64_t length = getBE(header, 4);
  Frame frame;
  frame.RequestID = getBE(header + 4, 8);
  frame.Opcode = static_cast<uint8_t>(header[12]);
  // Must come before the resize, so that a header alone cannot demand up to 4 GiB of memory.
  if (length > kMaxFrameBytes) return Fail(Error::plain("incoming frame exceeds the configured limit"));
  if (length == 0) return frame;
  frame.Payload.resize(length);
  if (Result<void> r = readExact(fd, frame.Payload.data(), length, &got); !r) {
    // readExact starts its count again for the payload, so input that stops right after the header
    // looks like a clean end to it. Here a frame is already open, so the error is changed.
    if (IsEndOfInput(r.error())) return Fail(Error::plain(std::string(kUnexpectedEnd)));
    return Fail(r.error());
  }
  return frame;
}

Result<void> WriteFrame(int fd, uint64_t requestId, uint8_t opcode, std::string_view payload) {
  if (payload.size() > kMaxFrameBytes) return Fail(Error::plain(std::string(kOutgoingTooLarge)));
  char header[kHeaderBytes];
  PutFrameHeader(header, static_cast<uint32_t>(payload.size()), requestId, opcode);
  struct iovec iov[2] = {{header, kHeaderBytes}, {const_cast<char*>(payload.data()), payload.size()}};
  return WritevAll(fd, iov, 2);
}

Result<std::string> EncodeControl(const json::Value& v) {
  std::string out;
  if (Result<void> r = json::Append(out, v, json::Escape::kHtml); !r) return Fail(r.error());
  return out;
}

void PutFrameHeader(char* out, uint32_t length, uint64_t requestId, uint8_t opcode) {
  putU32(out, length);
  putU64(out + 4, requestId);
  out[12] = static_cast<char>(opcode);
}

void PutDataHeader(char* out, uint32_t count, bool end) {
  putU32(out, count);
  out[4] = end ? 1 : 0;
  // Callers may pass uninitialised stack memory, so the last three bytes are set too.
  out[5] = out[6] = out[7] = 0;
}

json::Value ErrorObject(std::string_view errnoName, std::string_view message) {
  json::Value v = json::Value::object();
  v["errno"] = std::string(errnoName);
  v["message"] = std::string(message.substr(0, kMaxErrorMessage));
  return v;
}

Result<json::Value> DecodeControl(const Frame& frame) {
  if (frame.Payload.empty()) return json::Value::object();
  return json::ParseObject(frame.Payload);
}

}  // namespace vizidu::stream
