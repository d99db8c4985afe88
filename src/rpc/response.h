#pragma once

#include "base/error.h"
#include "base/json.h"
#include "rpcwire/wire.h"
#include "rpc/writer.h"

namespace vizidu::rpc {

// Bounds the error message, encodes within the response limit (falling back
// to the ResponseTooLarge error with the same id) and writes the line.
Result<void> WriteResponse(Writer& w, const json::Value& response);

// Writes and flushes the one line that answers a request: {id, result} or
// {id, error} with the error as the wire renders it. False when it could not
// be written: the client has gone, and there is no one to tell.
bool WriteAnswer(Writer& w, json::Value id, Result<json::Value> result);

}  // namespace vizidu::rpc
