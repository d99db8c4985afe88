#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <random>

#include "base/json.h"

namespace vizidu::json {
namespace {

// Every finite double must come back exactly from the text the writer gives it.
TEST(JsonRoundTrip, DoublesReadBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    if (i % 2 == 0) d = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 80) - 40);
    Result<std::string> text = FormatDouble(d);
    ASSERT_TRUE(text);
    ASSERT_EQ(strtod(text->c_str(), nullptr), d) << *text;
    Result<Value> back = Parse(*text);
    ASSERT_TRUE(back) << *text;
    ASSERT_EQ(back->get<double>(), d) << *text;
  }
}

Value RandomValue(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 3 ? 4 : 6)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 8;
    case 3: {
      std::string s;
      for (size_t n = rng() % 12; n > 0; --n) s.push_back(static_cast<char>(rng() % 256));  // any bytes
      return s;
    }
    case 4: {
      Value a = Value::array();
      for (size_t n = rng() % 4; n > 0; --n) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      for (size_t n = rng() % 4; n > 0; --n) o[std::string(1, static_cast<char>('a' + rng() % 26))] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

// Whatever the writer produces, the reader reads back; invalid bytes settle
// as U+FFFD on the first pass, after which value and text are stable, in both
// escaping modes.
TEST(JsonRoundTrip, WriterOutputReadsBack) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Value v = RandomValue(rng, 0);
    for (Escape mode : {Escape::kPlain, Escape::kHtml}) {
      std::string text = *Encode(v, mode);
      Result<Value> back = Parse(text);
      ASSERT_TRUE(back) << text;
      std::string again = *Encode(*back, mode);
      ASSERT_EQ(*Parse(again), *back) << again;
      ASSERT_EQ(*Encode(*Parse(again), mode), again);
    }
  }
}

// Mangled input never crashes the reader; what it accepts re-encodes stably.
TEST(JsonRoundTrip, MangledInputIsHandled) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string text = *Encode(RandomValue(rng, 0));
    for (size_t n = 1 + rng() % 3; n > 0 && !text.empty(); --n) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>(rng() % 256); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, "{}[]\",:\\u"[rng() % 10]);
      }
    }
    Result<Value> v = Parse(text);
    if (v) {
      std::string once = *Encode(*v);
      ASSERT_EQ(*Encode(*Parse(once)), once);
    }
  }
}

}  // namespace
}  // namespace vizidu::json
