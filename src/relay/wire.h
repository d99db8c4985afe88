#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::relay {

// The RPC line format as both ends speak it: the daemon answering on its
// socket and the relay reporting its own failures.

inline constexpr size_t kRequestLimit = 67108864;   // one request line, line feed included
inline constexpr size_t kResponseLimit = 33554432;  // one encoded response line
inline constexpr size_t kMessageLimit = 1048576;    // the message of an error object

// The failures the protocol itself raises, before or after any method runs.
// They are kinded like every handler's error, so ErrorPayload renders them.
Error RequestTooLarge();   // the request line passed kRequestLimit
Error ResponseTooLarge();  // the encoded response passed kResponseLimit
Error EmptyRequest();      // the relay read no request at all
Error MissingMethod();     // no string method in the request object

// The wire kind of an error value, looking at the value itself only.
std::string errorType(const Error& e);

// {"type", "message", and "errno" where the cause chain calls for one}.
json::Value ErrorPayload(const Error& e);

// The value as text, cut to at most limit bytes (possibly inside a character).
std::string BoundedUTF8(const json::Value& v, size_t limit);
std::string BoundedUTF8(const Error& e, size_t limit);

// One encoded line, line feed included, or "response too large" when it
// would pass limit.
Result<std::string> EncodeJSONResponse(const json::Value& v, size_t limit);

}  // namespace vizidu::relay
