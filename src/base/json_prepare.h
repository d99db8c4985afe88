#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_long_strings.h"

// The text preparation of the JSON reader: what the strict parser is given.
namespace vizidu::json {

// How the reader goes through a text. The fast path scans with vector
// instructions and takes long plain strings out ahead of the parser; the
// plain path does neither. Both give the same value, or the same error.
struct ReadPath {
  bool vector;
  bool takeLong;
};

// The text as the strict parser should see it, and what it leaves out.
struct Prepared {
  bool rewritten = false;  // else the original will do, and text is empty
  std::string text;
  std::vector<LongString> taken;
};

// Rewrites the text so the strict parser accepts what a tolerant reader
// would: invalid UTF-8 inside strings becomes U+FFFD (one per bad byte), and
// an escaped surrogate without its partner becomes \ufffd. With takeLong,
// long plain strings are also emptied (see LongString). Leaves the text alone
// when nothing needs either, which is the common case.
Prepared prepare(std::string_view s, ReadPath path);

}  // namespace vizidu::json
