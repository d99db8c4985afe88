#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The portable reader, which Parse must match value for value and error for
// error: it takes no long string out ahead of the parser and scans without
// vector instructions. For tests that compare the two.
namespace plain {
Result<Value> Parse(std::string_view text);
}  // namespace plain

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

// Visits v depth first with an explicit stack, so a value nested as deep as
// the reader allows never deepens the native stack. The visitor provides
//   bool Leaf(const Value&)  every value that is not an array or object;
//                            false stops the walk, which then returns false
//   void Open(const Value&), Close(const Value&)  around arrays and objects
//   void Next(const std::string* key, bool first)  before each element
//                            (key is null inside an array)
struct WalkFrame {
  const Value* container;
  Array::const_iterator element;
  Object::const_iterator member;
  bool first = true;
};

template <class Visitor>
bool Walk(const Value& root, Visitor& visit) {
  std::vector<WalkFrame> stack;
  const Value* next = &root;
  for (;;) {
    if (next != nullptr) {
      if (next->is_array()) {
        visit.Open(*next);
        stack.push_back({next, next->get_ref<const Array&>().begin(), {}});
      } else if (next->is_object()) {
        visit.Open(*next);
        stack.push_back({next, {}, next->get_ref<const Object&>().begin()});
      } else if (!visit.Leaf(*next)) {
        return false;
      }
      next = nullptr;
    }
    if (stack.empty()) return true;
    WalkFrame& top = stack.back();
    if (top.container->is_array()) {
      if (top.element == top.container->get_ref<const Array&>().end()) {
        visit.Close(*top.container);
        stack.pop_back();
        continue;
      }
      visit.Next(nullptr, top.first);
      next = &*top.element++;
    } else {
      if (top.member == top.container->get_ref<const Object&>().end()) {
        visit.Close(*top.container);
        stack.pop_back();
        continue;
      }
      visit.Next(&top.member->first, top.first);
      next = &top.member->second;
      ++top.member;
    }
    top.first = false;
  }
}

// Convenience readers for parameter objects: null when absent.
const Value* Member(const Value& object, std::string_view name);

}  // namespace vizidu::json
