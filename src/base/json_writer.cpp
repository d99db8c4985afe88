/*
 * Turns a JSON value tree into text. Encode starts an empty string and passes it to Append, which
 * runs a Writer over the tree through Walk; the Writer adds to that one string, using FormatDouble
 * for floating-point numbers and AppendString for strings and keys. A value that can't be written
 * makes Leaf return false with its Error kept in the Writer, where Append picks it up. Text added
 * before a failure stays in Append's string, while Encode returns only the error.
 */
#include "base/json.h"

#include <string.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/base64.h"
#include "base/utf8.h"

namespace vizidu::json {
namespace {

// Byte classes for string escaping: 0 copy as is, 1 needs an escape in
// every mode, 2 needs an escape only in HTML mode, 3 starts a multi-byte
// sequence.
constexpr auto kByteClass = [] {
  // Entries start at 0, so ASCII bytes not named below, 0x7f among them, are copied as they are.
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

}  // namespace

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
  // Zero is below 1e-6 too, but must go on to the plain layout: "-0e+00" has point 1 and digits
  // "0", giving "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    size_t n = s.size();
    // Positive exponents start at 21 here, so only negative ones can carry a leading zero; 1e-10
    // stays whole.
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
  // 0.00015 arrives as 1.5e-04: point is -3, so three zeros go between "0." and "15". 1e20 has
  // point 21 and one digit, so 20 zeros follow it. 123.45 has point 3 and is split after "123".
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
  // Subtracting 1 from a zero byte borrows into its high bit, and ~v rules out bytes that had that
  // bit already. XOR with a repeated character turns each match into zero. A borrow can also mark
  // the byte above a real hit, so the flags tell that the word has one, not where.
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
    // When a word is flagged or fewer than 8 bytes remain, one character is handled below and the
    // word test is tried again from the next position. memcpy allows the load at any alignment.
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
      // The pending run must go out before the escape to keep the order; the next run then starts
      // after the escaped byte.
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
        // Integers skip FormatDouble, since a double would lose digits beyond 2^53.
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
        // The 2 in need covers the quotes; the extra sixteenth is slack, so a need of 1,600,000
        // reserves 1,700,000.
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
  // A null key means an array element. Putting the comma before each item but the first leaves
  // none to remove at the end.
  void Next(const std::string* key, bool first) {
    if (!first) out_.push_back(',');
    if (key != nullptr) {
      AppendString(out_, *key, escape_);
      out_.push_back(':');
    }
  }

  // Call only after a step has returned false; until then the optional is empty.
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
