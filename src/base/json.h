#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vizidu::json {

// The value model. Objects are std::map, so members come out in byte order.
using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

inline constexpr size_t kMaxDepth = 10000;

// Parses one JSON text. Every number becomes a double; a member given twice
// keeps the last; invalid UTF-8 and lone surrogate escapes inside strings read
// as U+FFFD; text after the value, or nesting deeper than kMaxDepth, is a
// syntax error (a plain Error).
Result<Value> Parse(std::string_view text);

// Parses a JSON object. The literal null gives an empty object; any other
// non-object value is a JSON type error.
Result<Value> ParseObject(std::string_view text);

enum class Escape {
  kPlain,  // RPC socket: < > & left alone
  kHtml,   // stream protocol: < > & as \u003c \u003e \u0026
};

// Appends the compact encoding of v. Integers stay exact, doubles get the
// shortest text that reads back the same, invalid UTF-8 becomes \ufffd.
// A binary value (Value::binary(bytes)) is written as a string of its
// standard padded Base64, encoded straight into out: large payloads are
// never held a second time as text. Fails only for NaN and infinities.
Result<void> Append(std::string& out, const Value& v, Escape escape = Escape::kPlain);
Result<std::string> Encode(const Value& v, Escape escape = Escape::kPlain);

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, Escape escape = Escape::kPlain);

// The text of a double as the encoder writes it (no quotes); NaN and
// infinities have none.
Result<std::string> FormatDouble(double d);

// "object", "array", "string", "number", "bool", "null".
const char* TypeName(const Value& v);

// Convenience readers for parameter objects: null when absent.
const Value* Member(const Value& object, std::string_view name);

}  // namespace vizidu::json
