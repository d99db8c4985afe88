#pragma once

#include <string>
#include <vector>

namespace vizidu::stream {

// The stream subcommand: serves one session on the given descriptors and
// returns the exit status.
int StreamCommand(const std::vector<std::string>& args, int in, int out, int err);

}  // namespace vizidu::stream
