/*
 * Resolves a program name against the daemon's PATH, which is read afresh on each call, so later
 * changes count.
 */
#include "dispatch/look_path.h"

#include <stdlib.h>

#include "execrunner/spawner.h"

namespace vizidu::dispatch {

std::optional<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = ::getenv("PATH");
  return execrunner::FindInSearchPath(name, path ? path : "");
}

}  // namespace vizidu::dispatch
