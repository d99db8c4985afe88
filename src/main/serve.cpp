#include "main/serve.h"

#include <memory>
#include <string>

#include "base/fd.h"
#include "base/flags.h"
#include "base/memory.h"
#include "config/config.h"
#include "dispatch/dispatcher.h"
#include "execrunner/run_group.h"
#include "inventory/inventory.h"
#include "rpc/server.h"

namespace vizidu {
namespace {

int Failed(const Error& e) {
  (void)WriteAll(2, "vizidu serve: " + e.text() + "\n");
  return 1;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
  FlagSet flags("serve");
  std::string& socketPath = flags.Define("socket", config::DefaultSocketPath(), "unix socket path");
  std::string& dataDir = flags.Define("data-dir", config::DataHome(), "daemon data directory");
  flags.ParseOrExit(args, 2);

  RaiseDescriptorLimit();
  memory::KeepDuringBursts();
  Result<inventory::Inventory> inv = inventory::New(dataDir);
  if (!inv) return Failed(inv.error());
  auto dispatcher = std::make_shared<dispatch::RpcDispatcher>(std::move(*inv));
  Result<std::unique_ptr<rpc::Server>> server = rpc::ListenUnix(socketPath, dispatcher);
  if (!server) return Failed(server.error());
  if (Result<void> groups = execrunner::EnableRunGroups(); !groups) {
    (void)WriteAll(2, "vizidu serve: runs are contained by process group only: " + groups.error().text() + "\n");
  }
  return Failed((*server)->Serve());
}

}  // namespace vizidu
