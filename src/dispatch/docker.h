#pragma once

#include <chrono>
#include <optional>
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
// the client's own environment, unless the run's name for it is one the
// client itself (or its loader or runtime) reads, such as PATH, HOME or
// DOCKER_HOST: then the run is refused, whichever way it goes.
//
// Through the shell prologue, a variable whose name a shell can assign
// travels under a stand-in name ("ZELVO_EXEC_" and its name, lengthened
// with "_" until no variable of the run has it) that the prologue turns back
// into the run's own (restored) just before the command starts: so the
// shell sees none of the run's names (not PATH, IFS, OPTIND, SHELLOPTS...),
// none of them can change what the prologue does, and the command gets each
// as the run gave it, also the names the shell sets or rewrites as it
// starts (PWD, SHLVL, PPID, OPTIND, LINENO, IFS...). The few that bash
// cannot assign but hands on as given (UID, EUID and four arrays of its
// own), and names no shell can assign (holding a blank, "-", a non-ASCII
// letter...), go as they are. Without a shell every variable goes as it is.
struct DockerEnv {
  std::string envFile;                 // NAME=VALUE lines; empty: no file
  std::vector<std::string> passed;     // names given as --env NAME, in order
  std::vector<std::string> clientEnv;  // NAME=VALUE for the client's environment
  std::vector<std::pair<std::string, std::string>> restored;  // the run's name, its stand-in's
};

// Whether a container run goes through the shell prologue or runs the
// command itself (an image without sh).
enum class ExecVia { kShell, kPlain };

// vars in order; a later one of the same name wins inside the container.
Result<DockerEnv> DockerRunEnv(const std::vector<std::pair<std::string, std::string>>& vars,
                               ExecVia via = ExecVia::kShell);

// docker exec -i [--user USER] [--workdir DIR] [--env-file /dev/fd/3] [--env NAME]... NAME
// sh -c PROLOGUE zelvo-exec COMMAND...: runs a command, or an activation
// probe (no variables), inside the container.
//
// The prologue first prints startToken and a line feed (when there is one),
// so whoever reads the client's output knows that the shell started: what
// comes before it, or instead of it, is the engine's. It then keeps a shell
// in front of the command whose watcher ends the run in the container once
// the run's standard input ends, that is once the local client is gone
// (time-out, cancellation, a daemon that died), since killing the client
// alone leaves the command running in the container: the watcher kills
// every process of the shell's process group but the shell itself, which
// outlives what it started until it has reaped it (the command and the
// watcher), so neither is left as a zombie to a PID 1 that reaps nothing.
// The command itself reads /dev/null, keeps the run's stdout and stderr, and
// is started by exec, never as a shell builtin or function (a first word
// starting with "-" is a program too); its exit status is the run's. The
// run's variables reach it as DockerEnv says; PWD and SHLVL, which the run
// does not set, not at all. ContainerRunOptions gives the client a held-open
// stdin pipe (HoldInput) and, for an env-file, the file as descriptor 3. An
// empty workdir adds nothing; so does an empty user, else the engine
// resolves it in the container and the whole exec, prologue and watcher
// included, runs as that user. zelvo-exec, the shell's $0, is a name the
// container's peers know (it shows in their process lists and in the
// shell's own messages): keep it.
//
// With a mark (ContainerGroup), the shell, once its token is out, carries
// the mark as a word of its script and waits for a line on its input before
// it starts anything; at the end of input without one it ends.
std::vector<std::string> DockerExecArgv(const ContainerName& name, const DockerEnv& env,
                                        const std::vector<std::string>& command, std::string_view workdir = {},
                                        std::string_view startToken = {}, std::string_view mark = {},
                                        std::string_view user = {});

// docker exec [--user USER] [--workdir DIR] [--env-file /dev/fd/3] [--env NAME]...
// NAME COMMAND...: the command itself, for an image without sh. Its standard
// input is the client's /dev/null, and a time-out stops only the local client.
std::vector<std::string> DockerPlainExecArgv(const ContainerName& name, const DockerEnv& env,
                                             const std::vector<std::string>& command, std::string_view workdir = {},
                                             std::string_view user = {});

// Whether the output of a run whose shell never started (no start token
// came) is the engine's report that the container has no sh: exit status
// 126 or 127, nothing on standard error, and the engine's one line on
// standard output.
bool ShellMissing(int returnCode, std::string_view stdoutText, std::string_view stderrText);

// Whether text can still grow into that report: the output of a run held
// back while it is.
bool MayBeShellMissing(std::string_view stdoutText);

// A container as one inspection saw it: the description dockerInfo returns,
// and the container's whole Id, which outlives restarts but not removal.
struct ContainerInspection {
  json::Value description;
  std::string id;
};

// What is left of a run's own time limit when its container is inspected:
// the inspection ends within the shorter of that and kInspectLimit, and its
// time-out names the limit that applied (seconds, the run's as written:
// "2", "0.5").
struct InspectLimit {
  std::chrono::nanoseconds left;
  std::string runLimitText;
};
Result<ContainerInspection> inspectContainer(const ContainerName& name,
                                             const std::optional<InspectLimit>& limit = std::nullopt);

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
