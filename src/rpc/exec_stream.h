#pragma once

#include "base/json.h"
#include "dispatch/dispatcher.h"
#include "rpc/writer.h"

namespace vizidu::rpc {

// Runs an exec.stream request on one connection: a numbered event line per
// output chunk as the command produces it, then one result line, or a single
// error line when the request fails before anything starts. Everything goes
// out through writer, flushed after every line. A line that cannot be written
// closes the stream (the command runs on, its output discarded); a client
// already gone when the command starts gets the command killed.
void handleExecStream(dispatch::RpcDispatcher& dispatcher, int fd, Writer& writer, json::Value id,
                      const json::Value& params);

}  // namespace vizidu::rpc
