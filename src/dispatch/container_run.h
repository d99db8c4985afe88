#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// What is left until deadline now (less than nothing once it has passed),
// as a run's time limit; none without a deadline.
std::optional<std::chrono::nanoseconds> TimeLeft(std::optional<std::chrono::steady_clock::time_point> deadline);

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
                                                    const std::shared_ptr<ContainerGroup>& group = nullptr,
                                                    std::string_view startToken = {});

// A run through the container's sh and the prologue, whose watcher ends the
// run inside the container once the client is gone, within the run's own
// control group when one could be made.
struct ShellRun {
  execrunner::ExecOptions client;
  std::string startToken;                 // the prologue's first line, without its line feed
  std::shared_ptr<ContainerGroup> group;  // null: ended by the watcher alone
};

// The command run by the engine itself, in a container known to have no
// sh: there is no shell to wait for a group or to watch the client, so a
// time-out or cancellation stops only the client.
struct PlainRun {
  execrunner::ExecOptions client;
};

// One container run worked out: everything it needs to run, and to run
// again plain, with nothing of the daemon (a process of its own can run it).
struct ContainerPlan {
  ContainerName name;
  ContainerCommand command;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no time limit
  std::variant<ShellRun, PlainRun> via;
  // What a process other than the daemon (a job's monitor) adds to every
  // client the run starts, the plain retry's included.
  struct Hooks {
    int cancelFd = -1;  // readable: the run is cancelled while it goes
    int groupDir = -1;  // the control group each client starts in
    std::string dir;    // each client's working directory; empty: this process's
    std::function<void(int input)> started;  // after each client's start
    // The engine said the container has no sh: called once, before the run
    // is made again plain.
    std::function<void()> shellMissing;
  } hooks = {};
};

// Builds the plan of a run in container name: through the shell (with a
// fresh random start token, and group when there is one) or plain. Fails
// as ContainerRunOptions does, or when no random token can be had.
Result<ContainerPlan> PlanContainerRun(const ContainerName& name, ContainerCommand command, ExecVia via,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       std::shared_ptr<ContainerGroup> group = nullptr);

// How a container plan ran.
struct ContainerOutcome {
  execrunner::ExecResult result;
  // The engine reported that the container has no sh before the shell
  // started, so the run was made again plain: worth remembering.
  bool shellMissing = false;
};

// Runs a plan to its end, the one place that does: with sink, every chunk
// goes to it as it is read and nothing is kept; without, the output is kept
// in the result as ExecuteBounded keeps it. cancel is consulted once, right
// after each start. Through the shell, the prologue's start line never
// reaches the output; a run whose shell provably never started (no start
// line) and that got the engine's report that the container has no sh is
// made once more plain, with what is left of the time limit, and only that
// run's output reaches the sink or the result. A run that printed its
// start line is never made again, whatever it printed after. The run's
// group is finished (killed too after a time-out or cancellation) before
// it returns.
ContainerOutcome RunContainerPlan(ContainerPlan plan, const execrunner::OutputCallback& sink,
                                  const execrunner::CancelProbe& cancel);

}  // namespace vizidu::dispatch
