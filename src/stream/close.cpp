#include <memory>

#include "stream/control.h"
#include "stream/reply.h"

namespace vizidu::stream {
void Server::handleClose(const Frame& frame, Reply& reply) {
  Result<json::Value> request = DecodeControl(frame);
  if (!request) return reply.fail(Refused(request.error().text()));
  uint64_t number = TruncHandle(AsFloat(*request, "handle"));
  std::shared_ptr<HandleEntry> entry = removeHandle(number);
  if (!entry) return reply.fail(UnknownHandle());
  entry.reset();  // closes now, or when the last READ using it finishes
  json::Value answer = json::Value::object();
  answer["handle"] = number;
  reply.control(kCloseOk, answer);
}

}  // namespace vizidu::stream
