#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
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

// docker inspect --type container NAME: containers only, so an image,
// network or volume of that name is "not found" like an unknown name.
std::vector<std::string> DockerInspectArgv(const ContainerName& name);

// How long an inspection may take before its group is killed: a stalled
// engine must not hold a request, nor pile up clients.
inline constexpr std::chrono::seconds kInspectLimit{30};

// How the variables of a container run reach the docker client without a
// value on its command line, where every local user could read it. Most go
// into an env-file that the client reads from /dev/fd/3 (a memory file:
// nothing on disk); one its line format cannot carry (a line break, invalid
// UTF-8, an odd name...) is named by --env NAME and its value is put into
// the client's own environment, unless the name is one the client itself (or
// its loader or runtime) reads, such as PATH, HOME or DOCKER_HOST: then the
// run is refused.
struct DockerEnv {
  std::string envFile;                 // NAME=VALUE lines; empty: no file
  std::vector<std::string> inFile;     // the names envFile sets (up to a line's first '='), in order
  std::vector<std::string> passed;     // names given as --env NAME, in order
  std::vector<std::string> clientEnv;  // NAME=VALUE for the client's environment
};

// vars in order; a later one of the same name wins inside the container.
Result<DockerEnv> DockerRunEnv(const std::vector<std::pair<std::string, std::string>>& vars);

// docker exec -i [--workdir DIR] [--env-file /dev/fd/3] [--env NAME]... NAME
// sh -c PROLOGUE zelvo-exec COMMAND...: runs a command, or an activation
// probe (no variables), inside the container. The prologue keeps a shell in
// front of the command whose watcher kills the run's whole process group in
// the container once the run's standard input ends, that is once the local
// client is gone (time-out, cancellation, a daemon that died), since killing
// the client alone leaves the command running in the container. The command
// itself reads /dev/null, keeps the run's stdout and stderr, and is started
// by exec, never as a shell builtin or function; its exit status is the
// run's. The caller gives the client a held-open stdin pipe (HoldInput) and,
// for an env-file, the file as descriptor 3. An empty workdir adds nothing.
// zelvo-exec, the shell's $0, is a name the container's peers know (it shows
// in their process lists and in the shell's own messages): keep it.
std::vector<std::string> DockerExecArgv(const ContainerName& name, const DockerEnv& env,
                                        const std::vector<std::string>& command, std::string_view workdir = {});

// A container as one inspection saw it: the description dockerInfo returns,
// and the container's whole Id, which outlives restarts but not removal.
struct ContainerInspection {
  json::Value description;
  std::string id;
};

Result<ContainerInspection> inspectContainer(const ContainerName& name);

// Whether a failed inspection says that there is no such container (rather
// than that the engine could not be asked).
bool containerMissing(const Error& inspectionFailure);

// Inspects one container through the docker client found on the daemon's
// PATH and describes it: {"type": "docker", "container": name as given,
// "id" (12 bytes at most), "image", "status", "running", "pid"}, members that
// docker leaves out defaulted. Fails with docker's own standard error when it
// ends unsuccessfully, and when it does not answer within kInspectLimit
// (its group killed) with an error naming the container. Holds no state;
// thread-safe.
Result<json::Value> dockerInfo(std::string_view name);

}  // namespace vizidu::dispatch
