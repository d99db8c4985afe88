#include <memory>

#include "stream/control.h"
#include "stream/reply.h"

namespace vizidu::stream {
void Server::handleClose(const json::Value& request, Reply& reply) {
  uint64_t number = TruncHandle(AsFloat(request, "handle"));
  std::shared_ptr<HandleEntry> entry = removeHandle(number);
  if (!entry) return reply.fail(UnknownHandle());
  entry.reset();  // closes now, or when the last READ using it finishes
  json::Value answer = json::Value::object();
  answer["handle"] = number;
  reply.control(kCloseOk, answer);
}

}  // namespace vizidu::stream
