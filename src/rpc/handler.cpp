#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "base/base64.h"
#include "base/fd.h"
#include "base/memory.h"
#include "relay/wire.h"
#include "rpc/exec_stream.h"
#include "rpc/response.h"
#include "rpc/server.h"
#include "rpc/writer.h"

namespace vizidu::rpc {
namespace {

constexpr size_t kReadChunk = 65536;

enum class LineStatus { kLine, kClosed, kTooLarge, kNoMemory };

// The request line. Grown with realloc, so a large line (a whole file's
// Base64) at the end of the heap grows in place instead of being copied at
// every step, and never zero-filled first.
class LineBuffer {
 public:
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { clear(); }

  std::string_view view() const { return {data_, size_}; }
  void clear() {
    ::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  // Reads up to and including the first line feed. Bytes after it are never
  // used. The line, its line feed included, may be at most kRequestLimit
  // bytes.
  LineStatus read(int fd) {
    size_t scanned = 0;
    for (;;) {
      if (size_ >= relay::kRequestLimit) return LineStatus::kTooLarge;
      if (capacity_ - size_ < kReadChunk && !grow(std::min(2 * size_ + kReadChunk, relay::kRequestLimit))) {
        return LineStatus::kNoMemory;
      }
      ssize_t n = ReadSome(fd, data_ + size_, std::min(capacity_, relay::kRequestLimit) - size_);
      if (n <= 0) return LineStatus::kClosed;
      size_ += static_cast<size_t>(n);
      if (const void* lf = memchr(data_ + scanned, '\n', size_ - scanned)) {
        size_ = static_cast<size_t>(static_cast<const char*>(lf) - data_) + 1;
        return LineStatus::kLine;
      }
      scanned = size_;
    }
  }

 private:
  bool grow(size_t capacity) {
    void* p = ::realloc(data_, capacity);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

json::Value Failure(json::Value id, json::Value error) {
  json::Value r = json::Value::object();
  r["id"] = std::move(id);
  r["error"] = std::move(error);
  return r;
}

void Respond(Writer& w, const json::Value& response) {
  // A failed write means the client has gone; there is no one to tell.
  (void)WriteResponse(w, response);
  (void)w.Flush();
}

constexpr size_t kPiece = 3 << 18;  // a multiple of 3: pieces encode to whole quanta

// The members of a host.read answer after its content, in byte order; path
// is already JSON text.
std::string readAnswerTail(bool eof, size_t length, int64_t offset, const std::string& path) {
  std::string tail = eof ? "\",\"eof\":true,\"length\":" : "\",\"eof\":false,\"length\":";
  tail += std::to_string(length);
  tail += ",\"offset\":";
  tail += std::to_string(offset);
  tail += ",\"path\":";
  tail += path;
  tail += "}}\n";
  return tail;
}

enum class Pieces { kNone, kGone, kDone };

// Appends the range's bytes to line as Base64 piece by piece, sending the
// line before each further piece; total counts the bytes read. kNone, with
// nothing sent, when the first read gives nothing; kGone when the client has
// gone. A short piece is the end of the file, or an error after some bytes,
// which ends one plain read too.
Pieces sendPieces(Writer& writer, const host::OpenRange& range, std::string& line, size_t& total) {
  const size_t length = static_cast<size_t>(range.length);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[std::min(kPiece, length)]);
  if (!buf) return Pieces::kNone;
  for (;;) {
    const size_t piece = std::min(kPiece, length - total);
    const off_t at = static_cast<off_t>(range.offset + static_cast<int64_t>(total));
    ssize_t n = PreadFull(range.fd.get(), buf.get(), piece, at);
    if (n <= 0) return total == 0 ? Pieces::kNone : Pieces::kDone;
    base64::Append(line, std::string_view(buf.get(), static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < piece || total == length) return Pieces::kDone;
    if (!writer.Write(line)) return Pieces::kGone;
    line.clear();
  }
}

// Answers host.read piece by piece: each piece of the file is read, encoded
// and sent while it is still in the processor's cache, and no buffer of the
// whole range is ever made. The line is byte for byte the one the
// dispatcher's value encodes to: the members come in byte order, so the
// content goes first and what depends on the bytes read follows it. Returns
// false, having written nothing, wherever the ordinary path must answer: a
// failure, nothing to read, or an answer that could pass the response limit.
bool answerHostRead(dispatch::RpcDispatcher& dispatcher, Writer& writer, const json::Value& id,
                    const json::Value& params) {
  Result<host::OpenRange> range = dispatcher.OpenHostRead(params);
  if (!range) return false;
  std::string line = "{\"id\":";
  if (!json::Append(line, id)) return false;
  line += ",\"result\":{\"content_base64\":\"";
  std::string path;
  json::AppendString(path, range->path);
  const size_t length = static_cast<size_t>(range->length);
  const size_t most =
      line.size() + base64::EncodedLength(length) + readAnswerTail(false, length, range->offset, path).size();
  if (most > relay::kResponseLimit) return false;
  line.reserve(line.size() + base64::EncodedLength(std::min(kPiece, length)) + 256 + path.size());
  size_t total = 0;
  switch (sendPieces(writer, *range, line, total)) {
    case Pieces::kNone: return false;
    case Pieces::kGone: return true;
    case Pieces::kDone: break;
  }
  line += readAnswerTail(range->offset + static_cast<int64_t>(total) >= range->size, total, range->offset, path);
  (void)writer.Write(line);
  (void)writer.Flush();
  return true;
}

// The request object, or nothing when there is none to answer: the client
// sent nothing, or the failure (before any id is known) has been answered.
std::optional<json::Value> readRequest(int fd, Writer& writer) {
  LineBuffer line;
  switch (line.read(fd)) {
    case LineStatus::kClosed:
      return std::nullopt;
    case LineStatus::kTooLarge:
      Respond(writer, Failure(nullptr, relay::ErrorPayload(relay::RequestTooLarge())));
      return std::nullopt;
    case LineStatus::kNoMemory:
      Respond(writer, Failure(nullptr, relay::ErrorPayload(Error::plain("out of memory"))));
      return std::nullopt;
    case LineStatus::kLine:
      break;
  }
  Result<json::Value> request = json::ParseObject(line.view());
  line.clear();  // the text can be large; the value is all we need now
  if (!request) {
    Respond(writer, Failure(nullptr, relay::ErrorPayload(request.error())));
    return std::nullopt;
  }
  return std::move(*request);
}

}  // namespace

void ServeConnection(dispatch::RpcDispatcher& dispatcher, int fd) {
  Writer writer(fd);
  // Whatever this request held is freed by the time it returns.
  struct Done {
    ~Done() { memory::RequestDone(); }
  } done;
  std::optional<json::Value> request = readRequest(fd, writer);
  if (!request) return;
  // Values are moved, never copied: copying recurses once per nesting level.
  json::Value id;
  if (auto it = request->find("id"); it != request->end()) id = std::move(*it);
  const json::Value* methodMember = json::Member(*request, "method");
  std::string method = methodMember && methodMember->is_string() ? methodMember->get<std::string>() : "";
  json::Value params = json::Value::object();
  if (auto it = request->find("params"); it != request->end() && it->is_object()) params = std::move(*it);
  if (method == "exec.stream") {
    handleExecStream(dispatcher, fd, writer, std::move(id), params);
    return;
  }
  if (method == "host.read" && answerHostRead(dispatcher, writer, id, params)) return;
  if (method.empty()) {
    Respond(writer, Failure(std::move(id), relay::ErrorPayload(relay::MissingMethod())));
    return;
  }
  Result<json::Value> result = dispatcher.Dispatch(method, params, [fd] { return connectionClosed(fd); });
  if (!result) {
    Respond(writer, Failure(std::move(id), relay::ErrorPayload(result.error())));
    return;
  }
  json::Value response = json::Value::object();
  response["id"] = std::move(id);
  response["result"] = std::move(*result);
  Respond(writer, response);
}

}  // namespace vizidu::rpc
