#pragma once

#include <string>
#include <vector>

namespace vizidu::stream {

// The stream subcommand: serves one session on the given descriptors and
// returns the exit status once it ends. Requests still running then are not
// waited for: they may go on writing to out until they finish or the process
// exits.
int StreamCommand(const std::vector<std::string>& args, int in, int out, int err);

}  // namespace vizidu::stream
