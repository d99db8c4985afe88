#include "rpc/exec_stream.h"

#include <mutex>

#include "base/base64.h"
#include "rpc/response.h"
#include "rpc/server.h"

namespace vizidu::rpc {
namespace {

// The state of one event stream. The mutex makes numbering and writing one
// line a single step, so lines never interleave and seq follows wire order.
class EventStream {
 public:
  EventStream(int fd, Writer& writer, const json::Value& id)
      : fd_(fd), writer_(writer), id_(id), idText_(json::Encode(id).value_or("null")) {}

  void Emit(json::Value event) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    event["id"] = id_;
    event["seq"] = ++seq_;
    if (!WriteResponse(writer_, event) || !writer_.Flush()) closed_ = true;
  }

  // Output events are the bulk of a stream, so their lines are laid out
  // directly (members in byte order, Base64 straight into the line) rather
  // than built as a value and encoded.
  void Output(std::string_view stream, std::string_view chunk) {
    if (idText_.size() > kMessageLimit) {  // a giant id: let the general path apply the line limit
      std::string data;
      base64::Append(data, chunk);
      Emit({{"event", stream}, {"data_base64", std::move(data)}});
      return;
    }
    std::string line;
    line.reserve(base64::EncodedLength(chunk.size()) + idText_.size() + 64);
    line += "{\"data_base64\":\"";
    base64::Append(line, chunk);
    line += "\",\"event\":\"";
    line += stream;
    line += "\",\"id\":";
    line += idText_;
    line += ",\"seq\":";
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    line += std::to_string(++seq_);
    line += "}\n";
    if (!writer_.Write(line) || !writer_.Flush()) closed_ = true;
  }

  bool Gone() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ || connectionClosed(fd_);
  }

 private:
  std::mutex mu_;
  const int fd_;
  Writer& writer_;        // GUARDED_BY(mu_)
  const json::Value& id_;
  const std::string idText_;  // id_ as encoded on every line
  bool closed_ = false;   // GUARDED_BY(mu_)
  int64_t seq_ = 0;       // GUARDED_BY(mu_)
};

}  // namespace

void handleExecStream(dispatch::RpcDispatcher& dispatcher, int fd, Writer& writer, const json::Value& id,
                      const json::Value& params) {
  EventStream stream(fd, writer, id);
  Result<json::Value> result = dispatcher.ExecCommand(
      params, [&] { return stream.Gone(); },
      [&](std::string_view name, std::string_view chunk) { stream.Output(name, chunk); }, false);
  if (!result) {
    stream.Emit({{"event", "error"}, {"error", ErrorPayload(result.error())}});
  } else {
    stream.Emit({{"event", "result"}, {"result", std::move(*result)}});
  }
}

}  // namespace vizidu::rpc
