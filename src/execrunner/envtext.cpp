/*
 * Builds the strings and maps that make up a process environment. MergeEnv and ParseActivatedEnv
 * gather their entries in an ordered map, so the last write of a key wins. EnvValueText hands a
 * ValueText to json::Walk, which feeds it the value piece by piece while it appends to a single
 * string.
 */
#include "execrunner/envtext.h"

#include <unistd.h>

#include <charconv>
#include <cmath>

namespace vizidu::execrunner {
namespace {

// Shortest round-trip digits: plain for decimal exponents -4 to 5 (the
// JSON writer's layout, whose plain range covers that), otherwise
// d.ddde+XX with at least two exponent digits.
std::string numberText(double d) {
  // NaN and infinity have no exponent part, so they must leave before the search for e below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exponent = 0;
  // from_chars takes a minus sign but no plus, so a plus is skipped. 1234567 gives 1.234567e+06,
  // exponent 6, and stays scientific; 123456.5 gives 1.234565e+05, exponent 5, and is printed
  // plain.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 5) return std::string(sci);
  Result<std::string> plain = json::FormatDouble(d);
  return plain ? *plain : std::string(sci);
}

// Arrays as [a b], objects as map[k:v k:v] in key order, null as <nil>.
class ValueText {
 public:
  explicit ValueText(std::string& out) : out_(out) {}

  bool Leaf(const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::string:
        out_ += v.get_ref<const std::string&>();
        break;
      case json::Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case json::Value::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        break;
      case json::Value::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        break;
      case json::Value::value_t::number_float:
        out_ += numberText(v.get<double>());
        break;
      default:  // null, and the binary type the reader never produces
        out_ += "<nil>";
        break;
    }
    return true;
  }
  void Open(const json::Value& v) { out_ += v.is_array() ? "[" : "map["; }
  void Close(const json::Value&) { out_.push_back(']'); }
  // key is null for an array element, which gets no more than the separating space.
  void Next(const std::string* key, bool first) {
    if (!first) out_.push_back(' ');
    if (key != nullptr) {
      out_ += *key;
      out_.push_back(':');
    }
  }

 private:
  std::string& out_;
};

}  // namespace

std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const EnvMap& overrides) {
  EnvMap merged;
  for (const std::string& entry : base) {
    // The first equals sign splits, so X=a=b keeps the value a=b.
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) merged[key] = value;
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

std::vector<std::string> DaemonEnv() {
  std::vector<std::string> out;
  // environ itself can be null, as after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string EnvValueText(const json::Value& value) {
  std::string out;
  ValueText text(out);
  json::Walk(value, text);
  return out;
}

Result<EnvMap> ParseActivatedEnv(std::string_view dump) {
  EnvMap env;
  while (!dump.empty()) {
    size_t end = dump.find('\0');
    std::string_view piece = dump.substr(0, end);
    // The last piece may lack its NUL; otherwise the NUL is removed too, so each round shortens
    // dump and the loop ends.
    dump.remove_prefix(end == std::string_view::npos ? dump.size() : end + 1);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
  }
  for (const char* key : {"_", "PWD", "OLDPWD", "SHLVL"}) env.erase(key);
  // An empty PATH value passes; a missing key does not.
  if (!env.contains("PATH")) return Fail(Error::runtimeError("activated environment did not provide PATH"));
  return env;
}

}  // namespace vizidu::execrunner
