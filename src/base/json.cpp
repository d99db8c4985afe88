#include "base/json.h"

#include <string.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/base64.h"
#include "base/utf8.h"

namespace vizidu::json {
namespace {

// A string the pre-pass took out of the text: long, and plain (no escape,
// no control or non-ASCII byte), so the parser would only have copied it
// byte by byte; the pre-pass copies it while looking for its end instead.
// ordinal counts the strings of the text (keys included) from 1.
struct LongString {
  size_t ordinal;
  std::string text;
};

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

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int EscapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    v = v * 16 + (s[k] <= '9' ? s[k] - '0' : (s[k] | 0x20) - 'a' + 10);
  }
  return v;
}

bool IsHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Strings at least this long and plain are handed to the parser empty and
// put back whole afterwards (see LongString).
constexpr size_t kLongString = 4096;

#if defined(__x86_64__)
// SkipPlain 64 bytes at a time; stops at the block that holds the byte.
__attribute__((target("avx2"))) size_t SkipPlainAvx2(std::string_view s, size_t i) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
  for (; i + 64 <= s.size(); i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i + 32));
    // Signed: bytes from 0x80 up compare below the space too.
    __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                                   _mm256_cmpgt_epi8(space, a));
    stop = _mm256_or_si256(stop, _mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, backslash)));
    stop = _mm256_or_si256(stop, _mm256_cmpgt_epi8(space, b));
    if (!_mm256_testz_si256(stop, stop)) break;
  }
  return i;
}

// CopyPlain 32 bytes at a time; stops at the block that holds the byte.
__attribute__((target("avx2"))) size_t CopyPlainAvx2(std::string_view s, size_t i, char* to) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), space = _mm256_set1_epi8(0x20);
  for (; i + 32 <= s.size(); i += 32, to += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, backslash)),
                                   _mm256_cmpgt_epi8(space, a));
    if (!_mm256_testz_si256(stop, stop)) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
  }
  return i;
}

const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

bool IsPlain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// The index of the first byte at or after i that a string cannot simply
// copy: '"', '\\', a control byte or a non-ASCII byte; s.size() when none.
size_t SkipPlain(std::string_view s, size_t i) {
#if defined(__x86_64__)
  if (kAvx2) i = SkipPlainAvx2(s, i);
#endif
  while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// SkipPlain that also copies the bytes it passes to to.
size_t CopyPlain(std::string_view s, size_t i, char* to) {
  const size_t from = i;
#if defined(__x86_64__)
  if (kAvx2) i = CopyPlainAvx2(s, i, to);
#endif
  const size_t tail = i;
  while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
  memcpy(to + (tail - from), s.data() + tail, i - tail);
  return i;
}

// The text as the strict parser should see it, and what it leaves out.
struct Prepared {
  std::optional<std::string> text;  // none when the original will do
  std::vector<LongString> taken;
};

// One pass of Prepare over s: the text rewritten so far, and what is taken
// out of it.
class Preparer {
 public:
  Preparer(std::string_view s, bool takeLong) : s_(s), takeLong_(takeLong) { result_.text.emplace(); }

  Prepared run() && {
    size_t ordinal = 0;
    for (size_t i = 0; i < s_.size();) {
      // Outside strings only a quote matters.
      const void* quote = memchr(s_.data() + i, '"', s_.size() - i);
      if (quote == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(quote) - s_.data()) + 1;
      ++ordinal;
      if (takeLong_) {
        if (size_t after = takeLongString(i, ordinal); after != i) {
          i = after;
          continue;
        }
      }
      i = mendString(i);
      if (i >= s_.size()) break;
      ++i;  // the closing quote
    }
    if (!changed_) {
      result_.text.reset();
      return std::move(result_);
    }
    result_.text->append(s_.substr(copied_));
    return std::move(result_);
  }

 private:
  // Puts with in place of s[from, to).
  void replace(size_t from, size_t to, std::string_view with) {
    std::string& out = *result_.text;
    if (!changed_) {
      out.reserve(takeLong_ ? 256 : s_.size() + 16);
      changed_ = true;
    }
    out.append(s_.substr(copied_, from - copied_));
    out.append(with);
    copied_ = to;
  }

  // Takes out the string whose text starts at start when it is long and
  // plain up to its closing quote. The index after that quote, or start when
  // the string stays.
  size_t takeLongString(size_t start, size_t ordinal) {
    if (SkipPlain(s_.substr(0, std::min(s_.size(), start + kLongString)), start) != start + kLongString) return start;
    // Long enough to take out if it stays plain to its end: copied while the
    // end is looked for, so the text is read once.
    size_t end = start;
    std::string text;
    text.resize_and_overwrite(s_.size() - start, [&](char* to, size_t) {
      end = CopyPlain(s_, start, to);
      return end - start;
    });
    if (end >= s_.size() || s_[end] != '"') return start;  // not plain after all: judged like any other
    // Room for the rest of the text was made; give back what a string
    // followed by much more text does not use.
    if (text.capacity() - text.size() > text.size() / 8 + 65536) text.shrink_to_fit();
    result_.taken.push_back(LongString{ordinal, std::move(text)});
    replace(start, end, "");
    return end + 1;
  }

  // Walks a string's text from i, mending what the parser should accept, up
  // to its closing quote. The index of that quote, or past the end.
  size_t mendString(size_t i) {
    for (;;) {
      i = SkipPlain(s_, i);
      if (i >= s_.size()) return i;
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"') return i;
      if (c == '\\') {
        i = mendEscape(i);
      } else if (c < 0x80) {
        ++i;  // a control byte: the parser refuses it
      } else {
        i = mendUtf8(i);
      }
    }
  }

  // The escape at i; an escaped surrogate without its partner becomes
  // \ufffd. The index after it.
  size_t mendEscape(size_t i) {
    int u = EscapeUnit(s_, i);
    if (u < 0) return i + 2;  // a short escape or a malformed one: the parser judges it
    if (IsHigh(u) && IsLow(EscapeUnit(s_, i + 6))) return i + 12;
    if (IsHigh(u) || IsLow(u)) replace(i, i + 6, "\\ufffd");
    return i + 6;
  }

  // The UTF-8 sequence at i, or U+FFFD for its first byte when it is
  // invalid. The index after what was judged.
  size_t mendUtf8(size_t i) {
    size_t width = utf8::Decode(s_.substr(i), nullptr);
    if (width != 0) return i + width;
    replace(i, i + 1, utf8::kReplacement);
    return i + 1;
  }

  const std::string_view s_;
  const bool takeLong_;
  Prepared result_;
  bool changed_ = false;
  size_t copied_ = 0;  // s_[0, copied_) is already in the text (or unchanged so far)
};

// Rewrites the text so the strict parser accepts what a tolerant reader
// would: invalid UTF-8 inside strings becomes U+FFFD (one per bad byte), and
// an escaped surrogate without its partner becomes \ufffd. With takeLong,
// long plain strings are also emptied (see LongString). Leaves the text alone
// when nothing needs either, which is the common case.
Prepared Prepare(std::string_view s, bool takeLong) { return Preparer(s, takeLong).run(); }

// Byte classes for string escaping: 0 copy as is, 1 needs an escape in
// every mode, 2 needs an escape only in HTML mode, 3 starts a multi-byte
// sequence.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 2;
  t['>'] = 2;
  t['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  return t;
}();

void AppendEscapedByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

Result<Value> ParsePrepared(std::string_view text, bool takeLong) {
  Prepared prepared = Prepare(text, takeLong);
  if (prepared.text) text = *prepared.text;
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

}  // namespace

Result<Value> Parse(std::string_view text) {
  Result<Value> v = ParsePrepared(text, true);
  // Positions in a syntax error count the strings taken out: read the whole
  // text again for the exact message.
  if (!v && text.size() >= kLongString) return ParsePrepared(text, false);
  return v;
}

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

Result<std::string> FormatDouble(double d) {
  if (!std::isfinite(d)) {
    return Fail(Error::plain(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"))));
  }
  // The shortest round-trip digits come from the scientific form; the plain
  // form is then laid out from them (to_chars' own fixed form prints large
  // numbers exactly instead of shortest).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  size_t e = sci.find('e');
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string digits;
  std::string out;
  for (char c : sci.substr(0, e)) {
    if (c == '-') out.push_back('-');
    else if (c != '.') digits.push_back(c);
  }
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Whether any of the 8 bytes in w may need attention: a control byte, '"',
// '\\', a non-ASCII byte, or (html) '<', '>', '&'.
bool MayNeedEscape(uint64_t w, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t flags = (w & kHigh) | ((w - 0x2020202020202020ull) & ~w & kHigh) | hasZero(w ^ (kOnes * '"')) |
                   hasZero(w ^ (kOnes * '\\'));
  if (html) flags |= hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
  return flags != 0;
}

void AppendString(std::string& out, std::string_view s, Escape escape) {
  const unsigned char escapeClass = escape == Escape::kHtml ? 2 : 1;
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    if (uint64_t w; i + 8 <= s.size() && (memcpy(&w, s.data() + i, 8), !MayNeedEscape(w, escapeClass == 2))) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned char cls = kByteClass[c];
    if (cls == 0 || (cls == 2 && escapeClass == 1)) {
      ++i;
      continue;
    }
    if (cls != 3) {
      out.append(s.data() + run, i - run);
      AppendEscapedByte(out, c);
      run = ++i;
      continue;
    }
    char32_t rune = 0;
    size_t width = utf8::Decode(s.substr(i), &rune);
    if (width != 0 && rune != 0x2028 && rune != 0x2029) {
      i += width;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (width == 0) {
      out += "\\ufffd";
      i += 1;
    } else {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

class Writer {
 public:
  Writer(std::string& out, Escape escape) : out_(out), escape_(escape) {}

  bool Leaf(const Value& v) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        return true;
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return true;
      case Value::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return true;
      case Value::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return true;
      case Value::value_t::number_float: {
        Result<std::string> text = FormatDouble(v.get<double>());
        if (!text) return fail(text.error());
        out_ += *text;
        return true;
      }
      case Value::value_t::string:
        AppendString(out_, v.get_ref<const std::string&>(), escape_);
        return true;
      case Value::value_t::binary: {
        const Value::binary_t& bytes = v.get_binary();
        // Leave room for what follows a large value, so the rest of the text
        // does not move it again.
        const size_t need = out_.size() + base64::EncodedLength(bytes.size()) + 2;
        if (out_.capacity() < need) out_.reserve(need + need / 16);
        out_.push_back('"');
        base64::Append(out_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        out_.push_back('"');
        return true;
      }
      default:
        return fail(Error::plain("json: unsupported value"));
    }
  }
  void Open(const Value& v) { out_.push_back(v.is_array() ? '[' : '{'); }
  void Close(const Value& v) { out_.push_back(v.is_array() ? ']' : '}'); }
  void Next(const std::string* key, bool first) {
    if (!first) out_.push_back(',');
    if (key != nullptr) {
      AppendString(out_, *key, escape_);
      out_.push_back(':');
    }
  }

  const Error& error() const { return *error_; }

 private:
  bool fail(Error e) {
    error_ = std::move(e);
    return false;
  }

  std::string& out_;
  const Escape escape_;
  std::optional<Error> error_;
};

}  // namespace

Result<void> Append(std::string& out, const Value& v, Escape escape) {
  Writer writer(out, escape);
  if (!Walk(v, writer)) return Fail(writer.error());
  return {};
}

Result<std::string> Encode(const Value& v, Escape escape) {
  std::string out;
  if (Result<void> r = Append(out, v, escape); !r) return Fail(r.error());
  return out;
}

}  // namespace vizidu::json
