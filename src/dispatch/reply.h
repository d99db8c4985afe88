#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/unix_socket.h"

namespace vizidu::dispatch {

// The request's connection, as a handler sees it. The connection owns the
// request's id, the wire form of errors and the response limit, so a handler
// that writes its own answer (an event stream, or a result made piece by
// piece) never sees those rules. A reply is used by one request only; its
// calls are serialised by the reply itself, so a handler may call it from the
// threads that run its work.
class Reply {
 public:
  virtual ~Reply() = default;

  // Who asked: the credentials of the connection's peer, read when the
  // daemon accepted it.
  virtual const PeerCredentials& Peer() const = 0;

  // Whether the client has gone away; also true once an event stream has
  // closed. Never blocks.
  virtual bool Gone() = 0;

  // The whole answer as one line: the result, or the error.
  virtual void Answer(Result<json::Value> result) = 0;

  // One line of an event stream, numbered in the order written. False once
  // the stream is closed: a line could not be written, and none is written
  // after it.
  virtual bool Event(json::Value event) = 0;
  // The event that reports a request failing before its work starts.
  virtual bool EventError(const Error& error) = 0;

  // How many bytes the result's JSON text may take within the response
  // limit, with the id and the framing of its line counted.
  virtual size_t ResultRoom() = 0;
  // The result's JSON text as it is made, framed by the connection. A text
  // given whole (first and last at once) that passes ResultRoom is answered
  // with the response-too-large error instead; one given in parts must fit.
  // False when the client has gone.
  virtual bool ResultText(std::string_view text, bool last) = 0;
};

}  // namespace vizidu::dispatch
