#include "base/json.h"

#include <span>
#include <vector>

#include "base/json_prepare.h"

namespace vizidu::json {
namespace {

// Builds the value tree from the parser's events as nlohmann's own DOM
// parser does (a member given twice keeps the last), but moves each string
// in rather than copying it, and puts back the long strings the pre-pass
// took out, at their place.
class DomParser {
 public:
  DomParser(Value& root, bool) : root_(root) {}

  void restore(std::span<LongString> taken) { taken_ = taken; }

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(takeString(v))); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }
  bool key(std::string& v) {
    member_ = &stack_.back()->get_ref<Object&>()[takeString(v)];
    return true;
  }
  bool start_object(size_t) { return open(Value::object()); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

 private:
  std::string takeString(std::string& v) {
    ++ordinal_;
    if (!taken_.empty() && taken_.front().ordinal == ordinal_) {
      std::string whole = std::move(taken_.front().text);
      taken_ = taken_.subspan(1);
      return whole;
    }
    return std::move(v);
  }
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (Value* top = stack_.back(); top->is_array()) {
      Array& a = top->get_ref<Array&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
  std::span<LongString> taken_;
  size_t ordinal_ = 0;
};

// Builds the DOM like nlohmann's own parser, but reads every number as a
// double and stops at kMaxDepth so no input can exhaust a stack.
class Sax {
 public:
  explicit Sax(Value& root, std::span<LongString> taken = {}) : dom_(root, false) { dom_.restore(taken); }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  // Unsigned text arrives as number_unsigned, so a zero here was written
  // "-0": keep its sign.
  bool number_integer(Value::number_integer_t v) { return dom_.number_float(v == 0 ? -0.0 : static_cast<double>(v), {}); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_float(static_cast<double>(v), {}); }
  bool number_float(double v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = message_.find("] "); message_.starts_with("[json.exception") && close != std::string::npos) {
      message_.erase(0, close + 2);
    }
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      message_ = "json: exceeded maximum nesting depth of " + std::to_string(kMaxDepth);
      return false;
    }
    return true;
  }

  DomParser dom_;
  size_t depth_ = 0;
  std::string message_;
};

Result<Value> parsePrepared(std::string_view text, ReadPath path) {
  Prepared prepared = prepare(text, path);
  if (prepared.rewritten) text = prepared.text;
  Value root;
  Sax sax(root, prepared.taken);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return Fail(Error::plain(std::string("json: ") + ex.what()));
  }
  if (!ok) return Fail(Error::plain(sax.message().empty() ? "json: invalid input" : sax.message()));
  return root;
}

// Parse along path; a failure is read again along the same path without
// taking long strings out, since the positions in a syntax error count the
// strings taken out.
Result<Value> parseAlong(std::string_view text, ReadPath path) {
  Result<Value> v = parsePrepared(text, path);
  if (!v && path.takeLong && text.size() >= kLongString) return parsePrepared(text, {path.vector, false});
  return v;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return parseAlong(text, {.vector = true, .takeLong = true}); }

namespace plain {
Result<Value> Parse(std::string_view text) { return parseAlong(text, {.vector = false, .takeLong = false}); }
}  // namespace plain

Result<Value> ParseObject(std::string_view text) {
  Result<Value> v = Parse(text);
  if (!v) return v;
  if (v->is_null()) return Value::object();
  if (!v->is_object()) {
    return Fail(Error::jsonType(std::string("json: cannot decode ") + TypeName(*v) + " into an object"));
  }
  return v;
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::null: return "null";
    default: return "number";
  }
}

const Value* Member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Object& members = object.get_ref<const Object&>();
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace vizidu::json
