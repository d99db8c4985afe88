#include "stream/command.h"

#include <memory>

#include "base/fd.h"
#include "base/flags.h"
#include "stream/server.h"

namespace vizidu::stream {

int StreamCommand(const std::vector<std::string>& args, int in, int out, int err) {
  FlagSet flags("stream");
  std::string& node = flags.Define("node", "", "expected node name");
  flags.ParseOrExit(args, err);
  if (node.empty()) {
    (void)WriteAll(err, "vizidu stream: --node is required\n");
    return 2;
  }
  // Up to 64 requests at once, each holding a file and its spliced pages.
  RaiseDescriptorLimit();
  auto server = std::make_shared<Server>(in, out, node);
  Error ended = server->Serve();
  (void)WriteAll(err, "vizidu stream: " + ended.text() + "\n");
  return 1;
}

}  // namespace vizidu::stream
