/*
 * Reads from a request which runtime and which environments a command should use.
 * ParseEnvironmentSpec is the one parser for "kind:value" text, shared by environments for request
 * lists and envSpecLayers for session layers; both stop at the first bad entry and return no
 * partial list. Trimming works on whole UTF-8 characters, so Unicode blanks go as well as ASCII
 * ones. The functions keep no state between calls.
 */
#include "envwrap/selection.h"

#include "base/utf8.h"

namespace vizidu::envwrap {
namespace {

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of a white-space character ending at s.end(), or 0.
size_t TrailingSpaceWidth(std::string_view s) {
  // A UTF-8 character is 1 to 4 bytes long, so suffixes of those lengths are tried until one
  // decodes as a whole. For a string ending in e2 80 a8 (U+2028) that is w = 3.
  for (size_t w = 1; w <= 4 && w <= s.size(); ++w) {
    char32_t r;
    if (utf8::Decode(s.substr(s.size() - w), &r) == w) return IsUnicodeSpace(r) ? w : 0;
  }
  return 0;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error InvalidSpec() { return Error::valueError("invalid environment spec"); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    char32_t r;
    size_t w = utf8::Decode(s, &r);
    // Width 0 means nothing was decoded, as at the end of the text; without this test the loop
    // would not end.
    if (w == 0 || !IsUnicodeSpace(r)) break;
    s.remove_prefix(w);
  }
  while (size_t w = TrailingSpaceWidth(s)) s.remove_suffix(w);
  return s;
}

json::Value RuntimeSpec::ToJson() const {
  json::Value v = {{"type", Type}};
  if (!Container.empty()) v["container"] = Container;
  return v;
}

Result<EnvSpec> ParseEnvironmentSpec(std::string_view text) {
  size_t colon = text.find(':');
  // Tested before trimming: "conda:" is refused, but "conda:   " passes and yields an empty Value.
  // " :x" gets past this line and fails below, its kind being empty once trimmed.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return Fail(InvalidSpec());
  // Kinds are ASCII words, so ASCII case folding decides equality exactly.
  std::string kind = AsciiLower(TrimSpace(text.substr(0, colon)));
  if (kind != "conda" && kind != "venv" && kind != "uv") return Fail(InvalidSpec());
  // Only the first colon splits, so "uv:/srv/app:x" keeps "/srv/app:x" as its value.
  return EnvSpec{kind, std::string(TrimSpace(text.substr(colon + 1)))};
}

Result<RuntimeSpec> runtimeSpecFromParams(const json::Value& params) {
  const json::Value* runtime = json::Member(params, "_runtime");
  if (!runtime || runtime->is_null()) return RuntimeSpec{};
  if (!runtime->is_object()) return Fail(Error::plain("runtime must be an object"));
  const json::Value* type = json::Member(*runtime, "type");
  std::string t = type && type->is_string() ? type->get<std::string>() : "";
  // Returns a fresh host spec, so a container sent along with "host" is dropped; the session
  // parser in envsession keeps it.
  if (t.empty() || t == "host") return RuntimeSpec{};
  if (t != "docker") return Fail(Error::plain("unsupported runtime: " + t));
  const json::Value* container = json::Member(*runtime, "container");
  if (!container || !container->is_string() || container->get_ref<const std::string&>().empty()) {
    return Fail(Error::plain("docker runtime requires a container name"));
  }
  return RuntimeSpec{"docker", container->get<std::string>()};
}

Result<std::vector<EnvSpec>> environments(const json::Value& params) {
  std::vector<EnvSpec> out;
  const json::Value* list = json::Member(params, "_environments");
  if (!list || !list->is_array()) return out;
  for (const json::Value& item : *list) {
    // A single non-string refuses the whole list, while a value that is not an array at all
    // counted as no environments above.
    if (!item.is_string()) return Fail(Error::plain("environments must be a string array"));
    Result<EnvSpec> spec = ParseEnvironmentSpec(item.get_ref<const std::string&>());
    if (!spec) return Fail(spec.error());
    out.push_back(std::move(*spec));
  }
  return out;
}

Result<std::vector<EnvSpec>> envSpecLayers(const std::vector<std::string>& layers) {
  std::vector<EnvSpec> out;
  for (const std::string& layer : layers) {
    Result<EnvSpec> spec = ParseEnvironmentSpec(layer);
    if (!spec) return Fail(spec.error());
    out.push_back(std::move(*spec));
  }
  return out;
}

}  // namespace vizidu::envwrap
