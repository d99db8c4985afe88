#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "stream/server.h"

namespace vizidu::stream {

// A request's one answer. Holds the request's in-flight slot until the answer
// is about to be written (or, when none is written, until it is destroyed).
// Used by the request's own task only.
class Server::Reply {
 public:
  Reply(Server& server, uint64_t requestId) : server_(server), requestId_(requestId) {}
  ~Reply() { releaseSlot(); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  uint64_t requestId() const { return requestId_; }
  void releaseSlot() {
    if (holdsSlot_) server_.releaseSlot();
    holdsSlot_ = false;
  }

  void control(uint8_t opcode, const json::Value& v);
  void data(ReadData& data, bool end);
  void empty(uint8_t opcode) { frame(opcode, std::string_view()); }
  // Answers with an ERROR frame: e's errno name and its text.
  void fail(const Error& e);
  // An answer that would not fit a frame is replaced by an ERROR, so the
  // client is never left waiting.
  void frame(uint8_t opcode, std::string_view payload);

 private:
  Server& server_;
  const uint64_t requestId_;
  bool holdsSlot_ = true;
};

template <class Write>
void Server::withOutput(Reply& reply, Write write) {
  std::lock_guard<std::mutex> lock(outLock_);
  reply.releaseSlot();
  write(writer_);
}

}  // namespace vizidu::stream
