#pragma once

#include <string>

#include "base/error.h"

namespace vizidu::inventory {

// The daemon's data directory, node identity and schema. Built once by New
// and read-only afterwards, so it is shared by every request without a lock.
// It holds no open database connection.
struct Inventory {
  std::string DataDir;
  std::string DBPath;
  std::string NodeID;
};

// Creates the directory (mode 0755, parents too), loads or creates the node
// identity and creates or migrates the schema. Errors are returned unchanged.
Result<Inventory> New(const std::string& dataDir);

}  // namespace vizidu::inventory
