#include "jobs/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "execrunner/spawner.h"

namespace vizidu::jobs {

std::vector<std::string> MonitorArgv(const MonitorLauncher& l, const std::string& id) {
  std::vector<std::string> argv;
  if (!l.systemdRun.empty()) {
    // A scope of its own in a slice of the jobs: the service's stop or
    // restart does not reach it, stopping the slice ends every job, and
    // Delegate lets the monitor make the command's group below its own.
    argv = {l.systemdRun,
            "--scope",
            "--quiet",
            "--collect",
            "--unit=vizidu-job-" + id,
            "--slice=vizidu-jobs",
            "--description=vizidu job " + id,
            "--property=Delegate=yes",
            "--"};
  }
  argv.push_back(l.program);
  argv.push_back(l.subcommand);
  return argv;
}

Result<StartedMonitor> StartMonitor(const MonitorLauncher& l, const std::string& id, int sock) {
  std::vector<std::string> argv = MonitorArgv(l, id);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return Fail(Error::path("open", "/dev/null", errno));

  StartedMonitor m;
  execrunner::Spawner spawner;
  if (const execrunner::RunGroups* groups = execrunner::ActiveRunGroups(); groups && l.systemdRun.empty()) {
    if (Result<execrunner::RunGroup> made = groups->Make()) m.group = std::move(*made);
  }
  if (m.group) spawner.SetGroup(m.group.fd());
  spawner.SetOutput(null.get(), null.get());
  spawner.SetDescriptor3(sock);
  const char* program = argv.front().c_str();
  Result<execrunner::SpawnedChild> started = spawner.Spawn(program, args.data(), environ);
  if (!started) return Fail(Error::path("fork/exec", argv.front(), started.error()));
  m.pid = started->pid;
  m.pidfd = std::move(started->pidfd);
  if (!m.pidfd) m.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, m.pid, 0)));
  m.ownGroup = l.systemdRun.empty() ? started->inGroup : true;
  if (!started->inGroup) m.group.Release();
  return m;
}

std::string FindSystemdRun() {
  // The system manager makes scopes for root; anyone else would be asked
  // for authorisation by it, which no daemon can answer.
  if (::geteuid() != 0) return "";
  struct stat st;
  if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return execrunner::FindInSearchPath("systemd-run", ::getenv("PATH") ? ::getenv("PATH") : "").value_or("");
}

}  // namespace vizidu::jobs
