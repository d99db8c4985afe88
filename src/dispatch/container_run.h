#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dispatch/container_group.h"
#include "dispatch/docker.h"
#include "execrunner/runner.h"

namespace vizidu::dispatch {

// What a container run asks of the container: the command, where it starts
// (empty: the container's own directory), its variables in order (a later
// one of the same name wins inside the container) and the user it runs as
// (empty: the container's own).
struct ContainerCommand {
  std::vector<std::string> argv;
  std::string workdir;
  std::vector<std::pair<std::string, std::string>> vars;
  std::string user = {};
};

// The docker client of one container run, put together in one place: the
// vector through the shell prologue (or plain, in an image without sh), the
// variables handed over as DockerEnv says (the env-file a memory file given
// as descriptor 3, so values never touch a disk; the rest in the client's
// own environment), the held input exactly when the prologue's watcher
// needs it, and the hand-over to the run's control group when there is one.
// The options own the env-file, which stays open as long as any copy of
// them. Fails as DockerRunEnv does, or on the memory file.
Result<execrunner::ExecOptions> ContainerRunOptions(const ContainerName& name, const ContainerCommand& command,
                                                    ExecVia via = ExecVia::kShell,
                                                    const std::shared_ptr<ContainerGroup>& group = nullptr);

}  // namespace vizidu::dispatch
