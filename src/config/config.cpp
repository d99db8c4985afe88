#include "config/config.h"

#include <stdlib.h>

#include "base/path.h"

namespace vizidu::config {
namespace {

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Home-directory expansion of a path taken from the environment: "~" and
// "~/rest" only.
std::string expand(std::string_view p) { return path::ExpandUser(p); }

}  // namespace

std::string DataHome() {
  if (std::string v = Env(kDataHomeVar); !v.empty()) return expand(v);
  if (std::string v = Env("XDG_DATA_HOME"); !v.empty()) return path::Join({expand(v), kDataDirName});
  return path::Join({path::HomeDir(), ".local", "share", kDataDirName});
}

std::string DefaultSocketPath() {
  if (std::string v = Env(kSocketVar); !v.empty()) return expand(v);
  return path::Join({DataHome(), kSocketFileName});
}

}  // namespace vizidu::config
