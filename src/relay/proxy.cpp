#include "relay/proxy.h"

#include <errno.h>
#include <string.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "relay/wire.h"

namespace vizidu::relay {
namespace {

constexpr size_t kReadChunk = 65536;

// One {"error":{"message","type"},"id":null} line; write failures are ignored.
void writeProxyError(int out, const Error& e) {
  json::Value line = {{"id", nullptr}, {"error", {{"type", errorType(e)}, {"message", BoundedUTF8(e, kMessageLimit)}}}};
  Result<std::string> encoded = EncodeJSONResponse(line, kResponseLimit);
  if (encoded) (void)WriteAll(out, *encoded);
}

// The first line of the input, line feed included when there is one; empty
// for empty input. Reading stops at kRequestLimit bytes: the daemon refuses
// anything longer anyway, so a larger input would only cost memory here.
Result<std::string> ReadRequest(int in) {
  std::string buf;
  char chunk[4096];
  while (buf.size() < kRequestLimit) {
    ssize_t n = ReadSome(in, chunk, std::min(sizeof chunk, kRequestLimit - buf.size()));
    if (n < 0) return Fail(Error::syscall("read", static_cast<int>(-n)));
    if (n == 0) break;
    const char* lf = static_cast<const char*>(memchr(chunk, '\n', static_cast<size_t>(n)));
    if (lf) {
      buf.append(chunk, static_cast<size_t>(lf - chunk) + 1);
      return buf;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

bool IsStreamRequest(const std::string& line) {
  Result<json::Value> request = json::Parse(line);
  if (!request || !request->is_object()) return false;
  const json::Value* method = json::Member(*request, "method");
  return method && method->is_string() && method->get_ref<const std::string&>() == "exec.stream";
}

// The relay's line for a connection that ended before any of the answer
// came: the caller must never read that as an empty success. err is why the
// read failed; 0 for an orderly end.
int NoAnswer(int out, int err) {
  std::string message = "daemon closed the connection without an answer";
  if (err != 0) message += ": read: " + SystemMessage(err);
  writeProxyError(out, Error::runtimeError(std::move(message)));
  return 1;
}

// Copies the connection to out until the daemon closes it; 130 on any
// failure once something was copied.
int CopyStream(int conn, int out) {
  std::string buf(kReadChunk, '\0');
  for (bool copied = false;; copied = true) {
    ssize_t n = ReadSome(conn, buf.data(), buf.size());
    if (n <= 0 && !copied) return NoAnswer(out, n < 0 ? errno : 0);
    if (n == 0) return 0;
    if (n < 0) return 130;
    if (!WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) return 130;
  }
}

// Gathers one answer (up to its line feed or the end of the connection) and
// writes it in one piece, however short; 1 when it outgrows the response
// limit or none of it came.
int CopyAnswer(int conn, int out) {
  std::string answer;
  answer.reserve(4096);
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ReadSome(conn, chunk.data(), chunk.size());
    if (n <= 0 && answer.empty()) return NoAnswer(out, n < 0 ? errno : 0);
    if (n <= 0) break;
    if (answer.size() + static_cast<size_t>(n) > kResponseLimit) {
      // The relay's own oversized answer is a RuntimeError, which is what
      // the relay's callers read; the daemon's is ResponseTooLarge.
      writeProxyError(out, Error::runtimeError("RPC response exceeded the configured byte limit"));
      return 1;
    }
    answer.append(chunk.data(), static_cast<size_t>(n));
    if (answer.back() == '\n') break;
  }
  (void)WriteAll(out, answer);
  return 0;
}

}  // namespace

int ProxyRPC(const std::string& socketPath, int in, int out) {
  Result<std::string> line = ReadRequest(in);
  // Input that cannot be read is answered as no input at all: what was read
  // before the failure is not a request the caller finished.
  if (!line || line->empty()) {
    writeProxyError(out, EmptyRequest());
    return 2;
  }
  bool streaming = IsStreamRequest(*line);
  Result<UniqueFd> conn = DialUnix(socketPath);
  if (!conn) {
    writeProxyError(out, conn.error());
    return 1;
  }
  if (line->back() != '\n') line->push_back('\n');
  if (Result<void> r = WriteAll(conn->get(), *line); !r) {
    writeProxyError(out, Error::network("write", "unix", socketPath, Error::syscall("write", r.error().errnum())));
    return 1;
  }
  *line = std::string();
  return streaming ? CopyStream(conn->get(), out) : CopyAnswer(conn->get(), out);
}

}  // namespace vizidu::relay
