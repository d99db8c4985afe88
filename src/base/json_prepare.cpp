#include "base/json_prepare.h"

#include <string.h>

#include "base/utf8.h"

namespace vizidu::json {
namespace {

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

// One pass of prepare over s: the text rewritten so far, and what is taken
// out of it.
class Preparer {
 public:
  Preparer(std::string_view s, ReadPath path) : s_(s), path_(path) {}

  Prepared run() && {
    size_t ordinal = 0;
    for (size_t i = 0; i < s_.size();) {
      // Outside strings only a quote matters.
      const void* quote = memchr(s_.data() + i, '"', s_.size() - i);
      if (quote == nullptr) break;
      i = static_cast<size_t>(static_cast<const char*>(quote) - s_.data()) + 1;
      ++ordinal;
      if (path_.takeLong) {
        if (size_t after = takeLongString(i, ordinal); after != i) {
          i = after;
          continue;
        }
      }
      i = mendString(i);
      if (i >= s_.size()) break;
      ++i;  // the closing quote
    }
    if (result_.rewritten) result_.text.append(s_.substr(copied_));
    return std::move(result_);
  }

 private:
  // Puts with in place of s[from, to).
  void replace(size_t from, size_t to, std::string_view with) {
    std::string& out = result_.text;
    if (!result_.rewritten) {
      out.reserve(path_.takeLong ? 256 : s_.size() + 16);
      result_.rewritten = true;
    }
    out.append(s_.substr(copied_, from - copied_));
    out.append(with);
    copied_ = to;
  }

  // Takes out the string whose text starts at start when it is long and
  // plain up to its closing quote. The index after that quote, or start when
  // the string stays.
  size_t takeLongString(size_t start, size_t ordinal) {
    std::string text;
    const size_t end = copyLongString(s_, start, path_.vector, text);
    if (end == start) return start;
    result_.taken.push_back(LongString{ordinal, std::move(text)});
    replace(start, end, "");
    return end + 1;
  }

  // Walks a string's text from i, mending what the parser should accept, up
  // to its closing quote. The index of that quote, or past the end.
  size_t mendString(size_t i) {
    for (;;) {
      i = skipPlain(s_, i, path_.vector);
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
  const ReadPath path_;
  Prepared result_;
  size_t copied_ = 0;  // s_[0, copied_) is already in the text (or unchanged so far)
};

}  // namespace

Prepared prepare(std::string_view s, ReadPath path) { return Preparer(s, path).run(); }

}  // namespace vizidu::json
