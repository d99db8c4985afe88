#pragma once

#include <string>
#include <vector>

namespace vizidu {

// The serve subcommand: start-up in a fixed order, then the accept loop.
// Returns only with a failure's exit status.
int ServeCommand(const std::vector<std::string>& args);

}  // namespace vizidu
