#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace vizidu::base64 {
namespace {

TEST(Base64, EncodeVectors) {
  std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (auto& [in, want] : cases) EXPECT_EQ(Encode(in), want);
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9v\r\nYg==", "foob"},  // line breaks are skipped
      {"Zm9vYg", std::nullopt},  // missing padding
      {"Zm9vYg=", std::nullopt},
      {"Zm9=vYg=", std::nullopt},  // misplaced padding
      {"Zg==Zg==", std::nullopt},  // data after the end
      {"Zm9v!", std::nullopt},
      {"Z===", std::nullopt},
      {"Zh==", "f"},  // non-zero spare bits decode; canonical checks are the caller's
      {"Zm9vYmFy\nZm9v", "foobarfoo"},  // a break after whole quanta
      {"Zm9vY\nmFyZm9v", "foobarfoo"},  // a break inside a quantum
      {"Zm9vYmFyZg==Zm9v", std::nullopt},
      {"Zm9vYmFy=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode(c.in), c.want);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Decode(Encode(data)), data);
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

// The rule written plainly: without line breaks, whole quanta of alphabet
// symbols, the last of which may end in "==" or "=".
std::optional<std::string> ReferenceDecode(std::string_view text) {
  std::string t;
  for (char c : text) {
    if (c != '\r' && c != '\n') t.push_back(c);
  }
  if (t.size() % 4 != 0) return std::nullopt;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t q = 0; q < t.size(); q += 4) {
    const bool last = q + 4 == t.size();
    int pad = t[q + 3] == '=' ? (t[q + 2] == '=' ? 2 : 1) : 0;
    if (!last) pad = 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      size_t i = alphabet.find(t[q + k]);
      if (k >= 4 - pad) continue;
      if (i == std::string::npos) return std::nullopt;
      v |= static_cast<uint32_t>(i) << (18 - 6 * k);
    }
    for (int k = 0; k < 3 - pad; ++k) out.push_back(static_cast<char>(v >> (16 - 8 * k)));
  }
  return out;
}

TEST(Base64, DecodeAgreesWithTheRuleOnRandomTexts) {
  const char symbols[] = {'A', 'g', '/', '+', '=', '\n', '\r', '*'};
  uint32_t seed = 12345;
  for (int n = 0; n < 200000; ++n) {
    std::string text;
    for (size_t len = n % 25; len > 0; --len) {
      seed = seed * 1103515245 + 12345;
      text.push_back(symbols[(seed >> 16) % sizeof symbols]);
    }
    ASSERT_EQ(Decode(text), ReferenceDecode(text)) << text;
  }
}

// The routines in use (vectorised where the CPU allows) against the portable
// ones: random bytes of every length up to a few vector blocks, and texts
// that are valid up to a stray symbol, line break or padding at a random
// place, so the vector loop hands over at every offset.
TEST(Base64, VectorisedMatchesScalar) {
  std::mt19937 rng(7);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  for (size_t n = 0; n < 700; ++n) {
    std::string data(n, '\0');
    for (char& c : data) c = byte();
    std::string want;
    scalar::Append(want, data);
    std::string got = "prefix";
    Append(got, data);
    ASSERT_EQ(got, "prefix" + want) << n;
    ASSERT_EQ(Decode(want), data) << n;
    ASSERT_EQ(scalar::Decode(want), data) << n;
  }
  const std::string_view spoilers[] = {"=", "==", "\n", "\r\n", "*", "\x80", "-", "_", "\0", " "};
  for (int round = 0; round < 20000; ++round) {
    std::string data(rng() % 300, '\0');
    for (char& c : data) c = byte();
    std::string text = Encode(data);
    if (round % 4 != 0) {
      std::string_view spoiler = spoilers[rng() % std::size(spoilers)];
      size_t at = rng() % (text.size() + 1);
      if (round % 4 == 1 && !text.empty()) {
        text.replace(at == text.size() ? at - 1 : at, 1, spoiler);
      } else {
        text.insert(at, spoiler);
      }
    }
    ASSERT_EQ(Decode(text), scalar::Decode(text)) << text;
  }
  std::string large(size_t{3} << 20, '\0');
  for (char& c : large) c = byte();
  std::string want;
  scalar::Append(want, large);
  ASSERT_EQ(Encode(large), want);
  ASSERT_EQ(Decode(want), large);
}

}  // namespace
}  // namespace vizidu::base64
