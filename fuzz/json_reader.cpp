// The JSON reader against a strict reference and against its own plain path
// (the fast path must read every text to the same value, or fail with the
// same error at the same position), and the round trip: what it accepts
// re-encodes and re-reads to the same value, byte-identical on the second
// encoding, in both escaping modes.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/json.h"
#include "check.h"

using namespace vizidu;

namespace {

bool LooksRepaired(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return text.find("\\u") != std::string_view::npos;
}

std::string_view TrimJsonSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText(data, size);
  Result<json::Value> v = json::Parse(text);
  Result<json::Value> slow = json::plain::Parse(text);
  FUZZ_CHECK(v.has_value() == slow.has_value());
  if (v) {
    FUZZ_CHECK(*v == *slow && json::Encode(*v).value_or("!") == json::Encode(*slow).value_or("!"));
  } else {
    FUZZ_CHECK(v.error().text() == slow.error().text());
  }
  const bool strict = nlohmann::json::accept(text);
  if (!v) {
    // What a strict reader takes, this one takes too, up to its depth cap.
    FUZZ_CHECK(!strict || v.error().text().find("nesting depth") != std::string::npos);
    FUZZ_CHECK(!v.error().text().empty());
    return 0;
  }
  // Beyond the strict grammar it only repairs strings.
  FUZZ_CHECK(strict || LooksRepaired(text));

  // A lone number reads as exactly the double strtod gives, sign of zero too.
  std::string_view trimmed = TrimJsonSpace(text);
  if (strict && v->is_number() && !trimmed.empty()) {
    double want = strtod(std::string(trimmed).c_str(), nullptr);
    double got = v->get<double>();
    FUZZ_CHECK(memcmp(&want, &got, sizeof got) == 0);
  }

  Result<std::string> first = json::Encode(*v);
  FUZZ_CHECK(first.has_value());
  Result<json::Value> again = json::Parse(*first);
  FUZZ_CHECK(again.has_value());
  Result<std::string> second = json::Encode(*again);
  FUZZ_CHECK(second.has_value() && *second == *first);
  // The encoding is strict JSON.
  FUZZ_CHECK(nlohmann::json::accept(*first));

  Result<std::string> html = json::Encode(*v, json::Escape::kHtml);
  FUZZ_CHECK(html.has_value());
  FUZZ_CHECK(html->find_first_of("<>&") == std::string::npos);
  Result<json::Value> fromHtml = json::Parse(*html);
  FUZZ_CHECK(fromHtml.has_value());
  Result<std::string> plain = json::Encode(*fromHtml);
  FUZZ_CHECK(plain.has_value() && *plain == *first);
  return 0;
}
