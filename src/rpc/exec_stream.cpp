#include "rpc/exec_stream.h"

#include <mutex>

#include "relay/wire.h"
#include "rpc/response.h"
#include "rpc/server.h"

namespace vizidu::rpc {
namespace {

// The state of one event stream. The mutex makes numbering and writing one
// line a single step, so lines never interleave and seq follows wire order.
class EventStream {
 public:
  EventStream(int fd, Writer& writer, json::Value id) : fd_(fd), writer_(writer), id_(std::move(id)) {}

  void Emit(json::Value event) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    // The id is lent to each event rather than copied: a copy recurses once
    // per nesting level.
    json::Value& id = event["id"];
    id = std::move(id_);
    event["seq"] = ++seq_;
    if (!WriteResponse(writer_, event) || !writer_.Flush()) closed_ = true;
    id_ = std::move(id);
  }

  // The chunk is held as bytes, which the encoder writes as Base64 straight
  // into the line.
  void Output(std::string_view stream, std::string_view chunk) {
    json::Value::binary_t::container_type bytes(chunk.begin(), chunk.end());
    Emit({{"event", stream}, {"data_base64", json::Value::binary(std::move(bytes))}});
  }

  bool Gone() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || connectionClosed(fd_);
  }

 private:
  std::mutex mu_;
  const int fd_;
  Writer& writer_;        // GUARDED_BY(mu_)
  json::Value id_;        // GUARDED_BY(mu_)
  bool closed_ = false;   // GUARDED_BY(mu_)
  int64_t seq_ = 0;       // GUARDED_BY(mu_)
};

}  // namespace

void handleExecStream(dispatch::RpcDispatcher& dispatcher, int fd, Writer& writer, json::Value id,
                      const json::Value& params) {
  EventStream stream(fd, writer, std::move(id));
  Result<dispatch::ExecPlan> plan = dispatcher.PlanExec(params, [&] { return stream.Gone(); });
  if (!plan) {
    stream.Emit({{"event", "error"}, {"error", relay::ErrorPayload(plan.error())}});
    return;
  }
  json::Value result = dispatch::RunStreamed(
      std::move(*plan), [&] { return stream.Gone(); },
      [&](std::string_view name, std::string_view chunk) { stream.Output(name, chunk); });
  stream.Emit({{"event", "result"}, {"result", std::move(result)}});
}

}  // namespace vizidu::rpc
