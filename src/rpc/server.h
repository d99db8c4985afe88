#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/unix_socket.h"
#include "dispatch/dispatcher.h"
#include "rpc/audit_record.h"

namespace vizidu::rpc {

// The daemon's listening socket and accept loop. Each accepted connection is
// served on its own detached thread with one request and one response. The
// loop itself answers, with a RuntimeError line (id null), and closes a
// connection whose peer is neither root nor the daemon's own user (its
// request is never read) and one that no thread can be had for: none is left
// without a word.
class Server {
 public:
  Server(std::string socketPath, std::shared_ptr<dispatch::RpcDispatcher> dispatcher, UniqueFd listener)
      : SocketPath(std::move(socketPath)), Dispatcher(std::move(dispatcher)), listener_(std::move(listener)) {}

  // Accepts until accepting fails for a reason other than a transient one;
  // returns that error. Descriptor or memory exhaustion backs off and retries.
  Error Serve();

  const std::string SocketPath;
  const std::shared_ptr<dispatch::RpcDispatcher> Dispatcher;

 private:
  UniqueFd listener_;
};

// Prepares the socket directory (0700), refuses to start beside a live daemon,
// clears a stale socket and listens; the socket is never reachable by others.
Result<std::unique_ptr<Server>> ListenUnix(const std::string& socketPath,
                                           std::shared_ptr<dispatch::RpcDispatcher> dispatcher);

// Whether something accepts a connection at socketPath.
bool probeLocalRPC(const std::string& socketPath);

// Whether the peer of a connected Unix stream socket has gone away (closed or
// shut down its sending side). Never consumes data, never blocks.
bool connectionClosed(int fd);

// Serves one accepted connection from peer, taken at arrived (none: now):
// reads one request line, writes one response line (or the event stream of
// exec.stream).
void ServeConnection(dispatch::RpcDispatcher& dispatcher, int fd, const PeerCredentials& peer,
                     const Arrival& arrived = {});

}  // namespace vizidu::rpc
