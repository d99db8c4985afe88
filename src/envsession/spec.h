#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "envwrap/selection.h"

namespace vizidu::envsession {

// A named environment session: where its commands run, what they activate,
// extra variables, an argument prefix and a setup script run once on open.
struct Spec {
  std::string Name;                        // never empty once parsed
  envwrap::RuntimeSpec Runtime;            // Container non-empty for "docker"
  std::vector<std::string> Layers;         // each non-empty, in order
  std::map<std::string, std::string> Env;  // values already turned into text
  std::string Setup;                       // empty: no setup
  std::vector<std::string> Wrap;           // each non-empty, in order
};

// Reads the _env member of a request's params. The checks run in a fixed
// order and the first failure is a plain error with its exact message
// ("env requires object _env", "env name must be a non-empty string", ...).
// Members of the wrong type that are optional are ignored.
Result<Spec> ParseSpec(const json::Value& params);

// Equal in every field, list order and variable values included.
bool sameSpec(const Spec& a, const Spec& b);

}  // namespace vizidu::envsession
