#include <string.h>

#include <algorithm>
#include <optional>

#include "base/fd.h"
#include "rpc/exec_stream.h"
#include "rpc/response.h"
#include "rpc/server.h"
#include "rpc/writer.h"

namespace vizidu::rpc {
namespace {

constexpr size_t kReadChunk = 65536;

enum class LineStatus { kLine, kClosed, kTooLarge };

// Reads up to and including the first line feed. Bytes after it are never
// used. The line, its line feed included, may be at most kRequestLimit bytes.
// Large lines (a whole file's Base64) grow the buffer geometrically and are
// read as far as it has room, with no zero fill first.
LineStatus ReadRequestLine(int fd, std::string* line) {
  std::string& buf = *line;
  size_t scanned = 0;
  for (;;) {
    if (buf.size() >= kRequestLimit) return LineStatus::kTooLarge;
    if (buf.capacity() - buf.size() < kReadChunk) buf.reserve(std::min(2 * buf.size() + kReadChunk, kRequestLimit));
    const size_t old = buf.size();
    const size_t want = std::min(buf.capacity(), kRequestLimit) - old;
    ssize_t n = 0;
    buf.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ReadSome(fd, p + old, want);
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n <= 0) return LineStatus::kClosed;
    if (const void* lf = memchr(buf.data() + scanned, '\n', buf.size() - scanned)) {
      buf.resize(static_cast<size_t>(static_cast<const char*>(lf) - buf.data()) + 1);
      return LineStatus::kLine;
    }
    scanned = buf.size();
  }
}

json::Value Failure(const json::Value& id, json::Value error) {
  json::Value r = json::Value::object();
  r["id"] = id;
  r["error"] = std::move(error);
  return r;
}

void Respond(Writer& w, const json::Value& response) {
  // A failed write means the client has gone; there is no one to tell.
  (void)WriteResponse(w, response);
  (void)w.Flush();
}

}  // namespace

void ServeConnection(dispatch::RpcDispatcher& dispatcher, int fd) {
  Writer writer(fd);
  std::string line;
  switch (ReadRequestLine(fd, &line)) {
    case LineStatus::kClosed:
      return;
    case LineStatus::kTooLarge:
      Respond(writer, Failure(nullptr, {{"type", "RequestTooLarge"}, {"message", "request too large"}}));
      return;
    case LineStatus::kLine:
      break;
  }
  Result<json::Value> request = json::ParseObject(line);
  line = std::string();  // the text can be large; the value is all we need now
  if (!request) {
    Respond(writer, Failure(nullptr, ErrorPayload(request.error())));
    return;
  }
  const json::Value* idMember = json::Member(*request, "id");
  json::Value id = idMember ? *idMember : json::Value();
  const json::Value* methodMember = json::Member(*request, "method");
  std::string method = methodMember && methodMember->is_string() ? methodMember->get<std::string>() : "";
  json::Value params = json::Value::object();
  if (auto it = request->find("params"); it != request->end() && it->is_object()) params = std::move(*it);
  if (method == "exec.stream") {
    handleExecStream(dispatcher, fd, writer, id, params);
    return;
  }
  if (method.empty()) {
    Respond(writer, Failure(id, {{"type", "ValueError"}, {"message", "request requires string method and object params"}}));
    return;
  }
  Result<json::Value> result = dispatcher.Dispatch(method, params, [fd] { return connectionClosed(fd); });
  if (!result) {
    Respond(writer, Failure(id, ErrorPayload(result.error())));
    return;
  }
  json::Value response = json::Value::object();
  response["id"] = std::move(id);
  response["result"] = std::move(*result);
  Respond(writer, response);
}

}  // namespace vizidu::rpc
