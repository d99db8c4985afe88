#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "audit/trail.h"
#include "base/fd.h"
#include "base/memory.h"
#include "rpcwire/wire.h"
#include "rpc/audit_record.h"
#include "rpc/reply.h"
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
      if (size_ >= rpcwire::kRequestLimit) return LineStatus::kTooLarge;
      if (capacity_ - size_ < kReadChunk && !grow(std::min(2 * size_ + kReadChunk, rpcwire::kRequestLimit))) {
        return LineStatus::kNoMemory;
      }
      ssize_t n = ReadSome(fd, data_ + size_, std::min(capacity_, rpcwire::kRequestLimit) - size_);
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

// The request object; the failure to answer (with id null) when the line
// is not one; or nothing at all when the client sent no line.
std::optional<Result<json::Value>> readRequest(int fd) {
  LineBuffer line;
  switch (line.read(fd)) {
    case LineStatus::kClosed:
      return std::nullopt;
    case LineStatus::kTooLarge:
      return Fail(rpcwire::RequestTooLarge());
    case LineStatus::kNoMemory:
      return Fail(Error::plain("out of memory"));
    case LineStatus::kLine:
      break;
  }
  Result<json::Value> request = json::ParseObject(line.view());
  line.clear();  // the text can be large; the value is all we need now
  return request;
}

// The trail's part in a request: its audit, begun once the request line is
// in. Nothing of the trail comes before the read: a connection's thread that
// does more before it reads finds its client's line not there yet more
// often, and where the client shares its CPU, waiting for it costs two more
// context switches: that was most of what the trail cost a request.
struct Audit {
  const PeerCredentials& peer;
  const Arrival& arrived;
  std::optional<RequestAudit> record;
};

// Reads the request and answers it. False when there was none.
bool serveRequest(dispatch::RpcDispatcher& dispatcher, int fd, const PeerCredentials& peer, Writer& writer,
                  Audit* trail) {
  std::optional<Result<json::Value>> read = readRequest(fd);
  if (!read) return false;
  RequestAudit* audit = nullptr;
  if (trail != nullptr) audit = &trail->record.emplace(peer, trail->arrived);
  if (!*read) {
    ConnectionReply(fd, peer, writer, nullptr, audit).Answer(Fail(read->error()));
    return true;
  }
  json::Value& request = **read;
  // Values are moved, never copied: copying recurses once per nesting level.
  json::Value id;
  if (auto it = request.find("id"); it != request.end()) id = std::move(*it);
  const json::Value* methodMember = json::Member(request, "method");
  std::string method = methodMember && methodMember->is_string() ? methodMember->get<std::string>() : "";
  json::Value params = json::Value::object();
  if (auto it = request.find("params"); it != request.end() && it->is_object()) params = std::move(*it);
  if (audit != nullptr) audit->Request(id, methodMember, params);
  ConnectionReply reply(fd, peer, writer, std::move(id), audit);
  if (method.empty()) {
    reply.Answer(Fail(rpcwire::MissingMethod()));
  } else {
    dispatcher.Dispatch(method, params, reply);
  }
  return true;
}

}  // namespace

void ServeConnection(dispatch::RpcDispatcher& dispatcher, int fd, const PeerCredentials& peer,
                     const Arrival& arrived) {
  // Whatever this request held is freed by the time it returns.
  struct Done {
    ~Done() { memory::RequestDone(); }
  } done;
  audit::Trail* trail = audit::Installed();
  const Arrival taken = trail != nullptr && arrived.at == std::chrono::steady_clock::time_point{} ? Arrival::Now()
                                                                                                  : arrived;
  Audit audit{peer, taken, std::nullopt};
  Writer writer(fd);
  if (!serveRequest(dispatcher, fd, peer, writer, trail != nullptr ? &audit : nullptr) || !audit.record) return;
  trail->Append(audit.record->Finish());  // queued: the trail's own thread writes it
}

}  // namespace vizidu::rpc
