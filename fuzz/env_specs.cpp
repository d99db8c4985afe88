// The small parsers of environment selection, picked by the first byte:
// environment selectors ("kind:value"), the `env -0` dump of an activated
// environment, and the session spec of a request's params.
#include <string>

#include "base/json.h"
#include "check.h"
#include "envsession/spec.h"
#include "envwrap/selection.h"
#include "execrunner/envtext.h"

using namespace vizidu;

namespace {

// A refused text must carry the one fixed message, so a parser that fails in some other way is
// caught too. The second TrimSpace on an accepted value must change nothing, which shows that the
// parser left no outer space on it.
void Selector(std::string_view text) {
  Result<envwrap::EnvSpec> spec = envwrap::ParseEnvironmentSpec(text);
  if (!spec) {
    FUZZ_CHECK(spec.error().text() == "invalid environment spec");
    return;
  }
  FUZZ_CHECK(spec->Kind == "conda" || spec->Kind == "venv" || spec->Kind == "uv");
  FUZZ_CHECK(envwrap::TrimSpace(spec->Value) == spec->Value);
  // A spec with an empty value is left out of the round trip. Otherwise Kind "venv" and Value "/x"
  // are joined to "venv:/x", which must parse to an equal spec.
  if (!spec->Value.empty()) {
    Result<envwrap::EnvSpec> again = envwrap::ParseEnvironmentSpec(spec->Kind + ":" + spec->Value);
    FUZZ_CHECK(again && *again == *spec);
  }
}

void ActivatedEnv(std::string_view dump) {
  auto env = execrunner::ParseActivatedEnv(dump);
  if (!env) return;
  FUZZ_CHECK(env->contains("PATH"));
  for (const char* dropped : {"_", "PWD", "OLDPWD", "SHLVL"}) FUZZ_CHECK(!env->contains(dropped));
  for (const auto& [key, value] : *env) {
    // With no '=' in the key, the first '=' of the piece built below is the separator.
    FUZZ_CHECK(!key.empty() && key.find('=') == std::string::npos && key.find('\0') == std::string::npos);
    FUZZ_CHECK(value.find('\0') == std::string::npos);
    // Each entry is a whole piece of the dump.
    std::string piece = key + "=" + value;
    size_t at = dump.find(piece);
    bool whole = false;
    // The search goes on past matches that start or end inside another entry. In "XA=1\0A=1" the
    // piece "A=1" is first found at 1, after an 'X', and then at 5, between a NUL and the end of
    // the dump.
    while (at != std::string_view::npos && !whole) {
      // The tests against 0 and dump.size() come first, so neither index reads outside the dump.
      whole = (at == 0 || dump[at - 1] == '\0') &&
              (at + piece.size() == dump.size() || dump[at + piece.size()] == '\0');
      at = dump.find(piece, at + 1);
    }
    FUZZ_CHECK(whole);
  }
}

void SessionSpec(std::string_view text) {
  Result<json::Value> params = json::Parse(text);
  if (!params) return;
  Result<envsession::Spec> spec = envsession::ParseSpec(*params);
  // The same request reads the same way twice.
  Result<envsession::Spec> again = envsession::ParseSpec(*params);
  // Both must agree here before either error or value is read below.
  FUZZ_CHECK(spec.has_value() == again.has_value());
  if (!spec) {
    FUZZ_CHECK(again.error().text() == spec.error().text() && !spec.error().text().empty());
    return;
  }
  FUZZ_CHECK(envsession::sameSpec(*spec, *again));
  FUZZ_CHECK(!spec->Name.empty());
  FUZZ_CHECK(spec->Runtime.Type == "host" || spec->Runtime.Type == "docker");
  if (spec->Runtime.Type == "docker") FUZZ_CHECK(!spec->Runtime.Container.empty());
  for (const std::string& layer : spec->Layers) FUZZ_CHECK(!layer.empty());
  for (const std::string& w : spec->Wrap) FUZZ_CHECK(!w.empty());
  (void)envwrap::runtimeSpecFromParams(*params);
  (void)envwrap::environments(*params);
  (void)envwrap::envSpecLayers(spec->Layers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = AsText(data + 1, size - 1);
  // The text "0conda:x" goes to Selector as "conda:x", since '0' is 48 and 48 % 3 is 0.
  switch (data[0] % 3) {
    case 0: Selector(rest); break;
    case 1: ActivatedEnv(rest); break;
    default: SessionSpec(rest); break;
  }
  return 0;
}
