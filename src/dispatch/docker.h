#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vizidu::dispatch {

// A container name or id that is safe to hand to the docker client. Every
// docker argument vector is built from one, so a name that the client would
// read as an option ("-H", "--help") is refused before any process starts.
class ContainerName {
 public:
  // Fails with the plain error "invalid container name: NAME" when the name
  // begins with "-".
  static Result<ContainerName> Make(std::string_view name);

  const std::string& str() const { return name_; }

 private:
  explicit ContainerName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// docker inspect NAME
std::vector<std::string> DockerInspectArgv(const ContainerName& name);

// docker exec [--workdir DIR] [--env NAME=VALUE]... NAME COMMAND...: runs a
// command, or an activation probe (no variables), inside the container. No
// -i/-t: the command gets no standard input. An empty workdir adds nothing.
std::vector<std::string> DockerExecArgv(const ContainerName& name, const std::vector<std::string>& env,
                                        const std::vector<std::string>& command, std::string_view workdir = {});

// Inspects one container through the docker client found on the daemon's
// PATH and describes it: {"type": "docker", "container": name as given,
// "id" (12 bytes at most), "image", "status", "running", "pid"}, members that
// docker leaves out defaulted. Fails with docker's own standard error when it
// ends unsuccessfully. Holds no state; thread-safe.
Result<json::Value> dockerInfo(std::string_view name);

}  // namespace vizidu::dispatch
