#include "relay/proxy.h"

#include <errno.h>
#include <string.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/unix_socket.h"
#include "rpcwire/wire.h"

namespace vizidu::relay {
namespace {

using rpcwire::kRequestLimit;
using rpcwire::kResponseLimit;

constexpr size_t kReadChunk = 65536;

// One {"error":{"message","type"},"id":null} line; write failures are ignored.
void writeProxyError(int out, const Error& e) {
  json::Value error = {{"type", rpcwire::errorType(e)}, {"message", rpcwire::BoundedUTF8(e, rpcwire::kMessageLimit)}};
  json::Value line = {{"id", nullptr}, {"error", std::move(error)}};
  Result<std::string> encoded = rpcwire::EncodeJSONResponse(line, kResponseLimit);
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
  return method && method->is_string() && rpcwire::IsEventStreamMethod(method->get_ref<const std::string&>());
}

// The relay's line for a connection that ended, after result (the count or
// -errno of the read that found the end), before the answer was there: the
// caller must never read a missing or cut answer as a success.
int Unanswered(int out, bool begun, ssize_t result) {
  std::string message = begun ? "daemon closed the connection before the answer was complete"
                              : "daemon closed the connection without an answer";
  if (result < 0) message += ": read: " + SystemMessage(static_cast<int>(-result));
  writeProxyError(out, Error::runtimeError(std::move(message)));
  return 1;
}

// What an event stream has shown so far of its end: the last whole line and
// the line still coming. A line longer than any the daemon writes is not
// kept, and cannot end the stream.
class StreamEnd {
 public:
  void add(std::string_view bytes) {
    const size_t lf = bytes.rfind('\n');
    if (lf == std::string_view::npos) return keep(bytes);
    const size_t start = lf == 0 ? std::string_view::npos : bytes.rfind('\n', lf - 1);
    if (start == std::string_view::npos) {
      keep(bytes.substr(0, lf));
      last_ = overlong_ ? std::string() : std::move(partial_);
    } else {
      last_.assign(bytes.substr(start + 1, lf - start - 1));
    }
    partial_.clear();
    overlong_ = false;
    keep(bytes.substr(lf + 1));
  }

  // Whether the stream so far ends with the line that ends it.
  bool reached() const {
    if (!partial_.empty() || overlong_ || last_.empty()) return false;
    Result<json::Value> line = json::Parse(last_);
    return line && rpcwire::EndsEventStream(*line);
  }

 private:
  void keep(std::string_view bytes) {
    if (overlong_ || partial_.size() + bytes.size() > kResponseLimit) {
      overlong_ = true;
      partial_.clear();
      return;
    }
    partial_.append(bytes);
  }

  std::string last_, partial_;
  bool overlong_ = false;
};

// Copies the connection to out as it arrives until the daemon closes it.
// 130 on any failure once something was copied, and for a stream that ends
// without its last event: the daemon died or broke off part-way.
int CopyStream(int conn, int out) {
  std::string buf(kReadChunk, '\0');
  StreamEnd end;
  for (bool copied = false;; copied = true) {
    ssize_t n = ReadSome(conn, buf.data(), buf.size());
    if (n <= 0 && !copied) return Unanswered(out, false, n);
    if (n == 0) return end.reached() ? 0 : 130;
    if (n < 0) return 130;
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    if (!WriteAll(out, piece)) return 130;
    end.add(piece);
  }
}

// Gathers one answer up to its line feed and writes it in one piece; 1 when
// it outgrows the response limit or the connection ends before the line
// feed, with nothing of it written.
int CopyAnswer(int conn, int out) {
  std::string answer;
  answer.reserve(4096);
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ReadSome(conn, chunk.data(), chunk.size());
    if (n <= 0) return Unanswered(out, !answer.empty(), n);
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
    writeProxyError(out, rpcwire::EmptyRequest());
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
