#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::rpcwire {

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

// The methods answered by an event stream: numbered event lines while the
// work goes on, the last of them a "result" or an "error" event. The relay
// copies these as they arrive, where it holds any other answer until it is
// whole; the daemon's method table gives each a handler that writes its own
// answer. A new streaming method is named here once.
inline constexpr auto kEventStreamMethods = std::to_array<std::string_view>({"exec.stream", "job.follow"});

constexpr bool IsEventStreamMethod(std::string_view method) {
  for (std::string_view m : kEventStreamMethods) {
    if (m == method) return true;
  }
  return false;
}

// Whether line, one line of an event stream, is its last: a "result" or
// "error" event, or an error line in place of the stream (a connection the
// daemon refused, a request it could not read). Any other line leaves the
// stream unfinished.
bool EndsEventStream(const json::Value& line);

}  // namespace vizidu::rpcwire
