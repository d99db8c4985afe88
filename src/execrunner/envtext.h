#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::execrunner {

// Environment helpers. All functions are pure and thread-safe.

using EnvMap = std::map<std::string, std::string>;

// Lays overrides over a list of KEY=VALUE entries. Entries without "=" or
// starting with "=" are dropped, a later entry for a key replaces an earlier
// one, and every override is set last. One entry per key, in key order.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base, const EnvMap& overrides = {});

// The process's own environment as KEY=VALUE entries, in their order.
std::vector<std::string> DaemonEnv();

// The text a JSON value becomes as an environment variable's value: strings
// verbatim; numbers in their shortest form (plain for decimal exponents -4 to
// 5, else 1.5e+06 style); true/false; null as <nil>; arrays as [a b];
// objects as map[k:v ...] in key byte order.
std::string EnvValueText(const json::Value& value);

// The environment in the NUL-separated output of `env -0`. Pieces without a
// key are skipped; _, PWD, OLDPWD and SHLVL are dropped. Fails with the
// RuntimeError "activated environment did not provide PATH".
Result<EnvMap> ParseActivatedEnv(std::string_view dump);

}  // namespace vizidu::execrunner
