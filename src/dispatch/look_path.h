#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vizidu::dispatch {

// The path that a program name resolves to on the daemon's PATH: the first
// entry holding a non-directory file we may execute; relative entries are
// skipped. A name containing "/" is taken as it is. nullopt when nothing
// matches or PATH is unset or empty. Built on execrunner::FindInSearchPath,
// which searches a given path and leaves names with "/" to its caller.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace vizidu::dispatch
