#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audit/line.h"
#include "base/json.h"
#include "base/unix_socket.h"

namespace vizidu::rpc {

// A row of the table that says what each method touched (audit_record.cpp).
struct AuditedMethod;

// When the daemon took a connection: the wall clock for the line's time_ns,
// the steady clock for its duration. Taken by the accept loop, so that the
// connection's own thread has nothing of the trail to do before it has read
// its request.
struct Arrival {
  int64_t wallNs = 0;
  std::chrono::steady_clock::time_point at{};

  static Arrival Now();
};

// The trail's line of one request, put together as the request is served:
// who asked and when (taken with the connection), what was asked and what it
// touched (from the method and its params, one table by method), and how it
// ended (from the answer as the connection writes it). No handler takes part.
// Used by the connection's own thread, and through the reply by the threads
// that write the answer, one at a time (the reply's lock).
//
// Never recorded: a variable's value, a file's content, a capability, a
// setup script's text (its length and SHA-256 instead), any output.
class RequestAudit {
 public:
  // The peer, as the connection was taken with, and when it was taken.
  RequestAudit(const PeerCredentials& peer, const Arrival& arrived);

  // The request as read: id (null when absent), method (null when not a
  // string) and params.
  void Request(const json::Value& id, const json::Value* method, const json::Value& params);

  // How it ended, from the answer as it is written: the result, the error
  // object, or the last text of a result written in parts.
  void Result(const json::Value& result);
  void Failure(const json::Value& error);
  void ResultTail(std::string_view text);
  // Whether the answer's last line reached the connection.
  void Written(bool ok);

  // The line, to be laid out by the trail's writer.
  audit::Line Finish();

 private:
  audit::Line line_;
  const AuditedMethod* method_ = nullptr;
  const Arrival arrived_;
  std::optional<std::chrono::steady_clock::time_point> answered_;
  bool written_ = false;
};

// Records a connection that the accept loop refused with message, its
// request unread, when a trail is installed.
void RecordRefusal(const PeerCredentials& peer, const Arrival& arrived, std::string_view message);

// The login uid of process pid (/proc/PID/loginuid): who logged in behind a
// session, even after sudo. None when it cannot be read or is unset.
std::optional<uint32_t> ReadLoginUid(pid_t pid);

}  // namespace vizidu::rpc
