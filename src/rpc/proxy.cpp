#include "rpc/proxy.h"

#include "base/fd.h"

namespace vizidu::rpc {

int RpcCommand(const std::vector<std::string>&) {
  (void)WriteAll(2, "vizidu rpc: not implemented yet\n");
  return 1;
}

}  // namespace vizidu::rpc
