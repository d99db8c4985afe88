#pragma once

#include <string>

namespace vizidu::relay {

// Relays one request line from in to the daemon at socketPath and copies the
// answer to out: one response line, or for an event-stream method
// (rpcwire::kEventStreamMethods) every event line as it arrives. Problems of
// its own are written to out as error lines. Returns the exit status: 0
// relayed, 1 unreachable, no answer or only part of one line (the daemon
// closed the connection first) or oversized answer, 2 empty request, 130
// event stream broken part-way or ended without its last event. Never writes
// anything else.
int ProxyRPC(const std::string& socketPath, int in, int out);

}  // namespace vizidu::relay
