#pragma once

#include <mutex>

#include "base/json.h"
#include "dispatch/reply.h"
#include "rpc/audit_record.h"
#include "rpc/writer.h"

namespace vizidu::rpc {

// The reply of one request on its connection: every line goes out through
// writer, flushed after it, with the request's id. An event stream numbers
// its lines (seq) and closes at the first line that cannot be written; a
// result written in parts is framed as one response line. With an audit,
// the answer's outcome is noted in it as the answer's last line is written.
class ConnectionReply final : public dispatch::Reply {
 public:
  ConnectionReply(int fd, const PeerCredentials& peer, Writer& writer, json::Value id, RequestAudit* audit = nullptr)
      : fd_(fd), peer_(peer), writer_(writer), id_(std::move(id)), audit_(audit) {}

  const PeerCredentials& Peer() const override { return peer_; }
  bool Gone() override;
  void Answer(Result<json::Value> result) override;
  bool Event(json::Value event) override;
  bool EventError(const Error& error) override;
  size_t ResultRoom() override;
  bool ResultText(std::string_view text, bool last) override;

 private:
  std::string resultHead() const;  // REQUIRES(mu_)
  bool write(std::string_view bytes);  // REQUIRES(mu_)
  bool noteFinal(const json::Value& event);  // REQUIRES(mu_)

  // Makes numbering and writing a line one step, so lines never interleave
  // and seq follows wire order.
  std::mutex mu_;
  const int fd_;
  const PeerCredentials peer_;
  Writer& writer_;        // GUARDED_BY(mu_)
  json::Value id_;        // GUARDED_BY(mu_)
  bool closed_ = false;   // GUARDED_BY(mu_)
  bool started_ = false;  // GUARDED_BY(mu_): part of a result has been written
  int64_t seq_ = 0;       // GUARDED_BY(mu_)
  RequestAudit* const audit_;  // GUARDED_BY(mu_), when the trail is on
};

}  // namespace vizidu::rpc
