#include "rpc/reply.h"

#include "rpcwire/wire.h"
#include "rpc/response.h"
#include "rpc/server.h"

namespace vizidu::rpc {

bool ConnectionReply::Gone() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ || connectionClosed(fd_);
}

void ConnectionReply::Answer(Result<json::Value> result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;  // one answer per request
  if (audit_ == nullptr) return (void)WriteAnswer(writer_, std::move(id_), std::move(result));
  if (result) {
    audit_->Result(*result);
  } else {
    audit_->Failure(rpcwire::ErrorPayload(result.error()));
  }
  audit_->Written(WriteAnswer(writer_, std::move(id_), std::move(result)));
}

// Whether event ends its stream; the audit notes how, from its result or
// its error.
bool ConnectionReply::noteFinal(const json::Value& event) {
  if (audit_ == nullptr || !rpcwire::EndsEventStream(event)) return false;
  if (const json::Value* result = json::Member(event, "result")) audit_->Result(*result);
  if (const json::Value* error = json::Member(event, "error")) audit_->Failure(*error);
  return true;
}

bool ConnectionReply::Event(json::Value event) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool final = noteFinal(event);
  if (closed_) return false;
  // The id is lent to each event rather than copied: a copy recurses once
  // per nesting level.
  json::Value& id = event["id"];
  id = std::move(id_);
  event["seq"] = ++seq_;
  if (!WriteResponse(writer_, event) || !writer_.Flush()) closed_ = true;
  id_ = std::move(id);
  if (final) audit_->Written(!closed_);
  return !closed_;
}

bool ConnectionReply::EventError(const Error& error) {
  return Event({{"event", "error"}, {"error", rpcwire::ErrorPayload(error)}});
}

std::string ConnectionReply::resultHead() const {
  std::string head = "{\"id\":";
  (void)json::Append(head, id_);  // an id read from a request is always finite
  head += ",\"result\":";
  return head;
}

size_t ConnectionReply::ResultRoom() {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t framing = resultHead().size() + 2;  // and "}\n"
  return framing < rpcwire::kResponseLimit ? rpcwire::kResponseLimit - framing : 0;
}

bool ConnectionReply::write(std::string_view bytes) {
  if (!writer_.Write(bytes)) closed_ = true;
  return !closed_;
}

bool ConnectionReply::ResultText(std::string_view text, bool last) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return false;
  if (!started_) {
    std::string head = resultHead();
    if (last && head.size() + text.size() + 2 > rpcwire::kResponseLimit) {
      lock.unlock();
      Answer(Fail(rpcwire::ResponseTooLarge()));
      return true;
    }
    started_ = true;
    if (!write(head)) return false;
  }
  if (audit_ != nullptr && last) audit_->ResultTail(text);
  if (!write(text)) return false;
  if (!last) return true;
  closed_ = true;
  const bool written = writer_.Write("}\n") && writer_.Flush();
  if (audit_ != nullptr) audit_->Written(written);
  return written;
}

}  // namespace vizidu::rpc
