#pragma once

#include "base/error.h"
#include "base/json.h"
#include "relay/wire.h"
#include "rpc/writer.h"

namespace vizidu::rpc {

// The line format is the one the relay speaks too (relay/wire.h); the
// daemon's code uses its names as its own.
using relay::BoundedUTF8;
using relay::EncodeJSONResponse;
using relay::ErrorPayload;
using relay::kMessageLimit;
using relay::kRequestLimit;
using relay::kResponseLimit;
using relay::MissingMethod;
using relay::RequestTooLarge;
using relay::ResponseTooLarge;

// Bounds the error message, encodes within the response limit (falling back
// to the ResponseTooLarge error with the same id) and writes the line.
Result<void> WriteResponse(Writer& w, const json::Value& response);

}  // namespace vizidu::rpc
