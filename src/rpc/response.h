#pragma once

#include "base/error.h"
#include "base/json.h"
#include "relay/wire.h"
#include "rpc/writer.h"

namespace vizidu::rpc {

// Bounds the error message, encodes within the response limit (falling back
// to the ResponseTooLarge error with the same id) and writes the line.
Result<void> WriteResponse(Writer& w, const json::Value& response);

}  // namespace vizidu::rpc
