#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::envwrap {

// Where an operation runs: "host", or "docker" with a container name or id.
struct RuntimeSpec {
  std::string Type = "host";
  std::string Container;

  // {"type"} plus "container" when it is not empty.
  json::Value ToJson() const;
  bool operator==(const RuntimeSpec&) const = default;
};

// One environment to activate: Kind is "conda", "venv" or "uv".
struct EnvSpec {
  std::string Kind;
  std::string Value;
  bool operator==(const EnvSpec&) const = default;
};

// These readers are pure and thread-safe.

// "kind:value", split at the first colon; kind trimmed and case-folded,
// value trimmed (Unicode white space). Fails with the ValueError
// "invalid environment spec".
Result<EnvSpec> ParseEnvironmentSpec(std::string_view text);

// The request's _runtime; host when absent or null.
Result<RuntimeSpec> runtimeSpecFromParams(const json::Value& params);

// The request's _environments; empty when it is not an array.
Result<std::vector<EnvSpec>> environments(const json::Value& params);

// An environment session's layers, in order.
Result<std::vector<EnvSpec>> envSpecLayers(const std::vector<std::string>& layers);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace vizidu::envwrap
