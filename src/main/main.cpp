#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/flags.h"
#include "config/config.h"
#include "dispatch/dispatcher.h"
#include "jobs/forker.h"
#include "jobs/monitor.h"
#include "main/serve.h"
#include "relay/proxy.h"
#include "stream/command.h"

namespace vizidu {
namespace {

struct Subcommand {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

int rpcCmd(const std::vector<std::string>& args) {
  FlagSet flags("rpc");
  std::string& socketPath = flags.Define("socket", config::DefaultSocketPath(), "unix socket path");
  flags.ParseOrExit(args, 2);
  return relay::ProxyRPC(socketPath, 0, 1);
}

int streamCmd(const std::vector<std::string>& args) { return stream::StreamCommand(args, 0, 1, 2); }

// Internal: the monitor of one job, started by the daemon with its
// configuration on descriptor 3 (never on the command line); with the word
// "forker", the helper that forks monitors, its daemon's socket on
// descriptor 3. Not for users.
int jobMonitorCmd(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "forker") return jobs::MonitorForkerMain(3, &dispatch::RunContainerJob);
  return jobs::MonitorMain(3, &dispatch::RunContainerJob);
}

constexpr std::array kSubcommands = {
    Subcommand{"serve", ServeCommand},
    Subcommand{"rpc", rpcCmd},
    Subcommand{"stream", streamCmd},
    Subcommand{"job-monitor", jobMonitorCmd},
};

// Points closed standard descriptors at /dev/null, so no descriptor the
// program opens later can become its standard input or output by accident.
void SanitiseStdFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

}  // namespace
}  // namespace vizidu

int main(int argc, char** argv) {
  using namespace vizidu;
  SanitiseStdFds();
  // A vanished reader of a pipe or socket, or a write past a file-size
  // limit, must be an error value, not a dead process. Children get the
  // default dispositions back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  if (argc >= 2) {
    std::string_view word = argv[1];
    for (const Subcommand& s : kSubcommands) {
      if (s.name == word) return s.run(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  // "zelvod", whatever this binary is called: the line is matched by the
  // tools that drive it.
  (void)WriteAll(2, "usage: zelvod <serve|rpc|stream> [options]\n");
  return 2;
}
