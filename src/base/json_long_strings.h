#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The reader's scan for plain string text and the long strings it takes out
// of a text before parsing; used by the text preparation (json_prepare.cpp).
namespace vizidu::json {

// A string taken out of the text: long, and plain (no escape, no control or
// non-ASCII byte), so the parser would only have copied it byte by byte; it
// is copied while its end is looked for instead, and put back whole into the
// value. ordinal counts the strings of the text (keys included) from 1.
struct LongString {
  size_t ordinal;
  std::string text;
};

// Strings at least this long and plain are taken out.
inline constexpr size_t kLongString = 4096;

// The index of the first byte at or after i that a string cannot simply
// copy: '"', '\\', a control byte or a non-ASCII byte; s.size() when none.
// With vector, the bytes are scanned with AVX2 where the processor has it;
// the index is the same either way.
size_t skipPlain(std::string_view s, size_t i, bool vector);

// The text of the string whose text starts at s[start], put into text, when
// it is long and plain up to its closing quote: the index of that quote.
// start, with text unspecified, when the string stays.
size_t copyLongString(std::string_view s, size_t start, bool vector, std::string& text);

}  // namespace vizidu::json
