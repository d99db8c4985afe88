#pragma once

#include <string>
#include <vector>

namespace vizidu::rpc {

// The rpc subcommand: parses its flags, relays one request, returns the exit status.
int RpcCommand(const std::vector<std::string>& args);

}  // namespace vizidu::rpc
