#include "main/serve.h"

#include <unistd.h>

#include <charconv>
#include <memory>
#include <string>

#include "audit/trail.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/memory.h"
#include "config/config.h"
#include "dispatch/dispatcher.h"
#include "execrunner/run_group.h"
#include "inventory/inventory.h"
#include "jobs/jobs.h"
#include "rpc/server.h"

namespace vizidu {
namespace {

int Failed(const Error& e) {
  (void)WriteAll(2, "vizidu serve: " + e.text() + "\n");
  return 1;
}

// A whole number flag of at least min; a bad value ends the process as the
// flag parser does (status 2).
uint64_t numberFlag(const FlagSet& flags, const std::string& name, const std::string& value, uint64_t min) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc() && end == value.data() + value.size() && !value.empty() && n >= min) return n;
  (void)WriteAll(2, "invalid value \"" + value + "\" for flag -" + name + ": parse error\n" + flags.Usage());
  ::exit(2);
}

// The monitor is this binary. Under systemd it is named by its path, which
// systemd-run runs; otherwise by the running image itself, which stays
// right even when an upgrade has replaced the file.
jobs::MonitorLauncher monitorLauncher() {
  jobs::MonitorLauncher l{"/proc/self/exe", "job-monitor", jobs::FindSystemdRun()};
  if (!l.systemdRun.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) l.program.assign(buf, static_cast<size_t>(n));
    if (l.program.ends_with(" (deleted)")) l.program.resize(l.program.size() - 10);
  }
  return l;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
  FlagSet flags("serve");
  std::string& socketPath = flags.Define("socket", config::DefaultSocketPath(), "unix socket path");
  std::string& dataDir = flags.Define("data-dir", config::DataHome(), "daemon data directory");
  std::string& outputBytes =
      flags.Define("job-output-bytes", "67108864", "bytes of each output stream kept per job, at least");
  std::string& jobsKept = flags.Define("jobs-kept", "1000", "ended jobs kept");
  std::string& auditPath =
      flags.Define("audit", "", "append a JSON line per request to this file (- for standard error)");
  flags.ParseOrExit(args, 2);
  jobs::JobsOptions jobOptions;
  jobOptions.outputBytes = numberFlag(flags, "job-output-bytes", outputBytes, 1);
  jobOptions.kept = numberFlag(flags, "jobs-kept", jobsKept, 0);

  // Before any thread: each leaves SIGTERM and SIGINT to the trail's own.
  if (!auditPath.empty()) audit::BlockStopSignals();
  RaiseDescriptorLimit();
  memory::KeepDuringBursts();
  Result<inventory::Inventory> inv = inventory::New(dataDir);
  if (!inv) return Failed(inv.error());
  const std::string jobsHome = inv->DataDir;
  // Before the socket: no request goes unrecorded.
  if (!auditPath.empty()) {
    Result<std::unique_ptr<audit::Trail>> trail = audit::Trail::Open(auditPath);
    if (!trail) return Failed(trail.error());
    audit::Install(std::move(*trail));
  }
  auto dispatcher = std::make_shared<dispatch::RpcDispatcher>(std::move(*inv));
  Result<std::unique_ptr<rpc::Server>> server = rpc::ListenUnix(socketPath, dispatcher);
  if (!server) return Failed(server.error());
  if (Result<void> groups = execrunner::EnableRunGroups(); !groups) {
    (void)WriteAll(2, "vizidu serve: runs are contained by process group only: " + groups.error().text() + "\n");
  }
  // Jobs are found again before the first request is served.
  jobOptions.launcher = monitorLauncher();
  auto warn = [](const std::string& text) { (void)WriteAll(2, "vizidu serve: " + text + "\n"); };
  Result<std::unique_ptr<jobs::Jobs>> jobs = jobs::Jobs::Open(jobsHome, std::move(jobOptions), warn);
  if (!jobs) warn("jobs are not available: " + jobs.error().text());
  dispatcher->UseJobs(std::move(jobs));
  // A stop by SIGTERM loses no line the trail has queued.
  if (audit::Installed() != nullptr) {
    if (Result<void> r = audit::WriteOutOnStop(); !r) warn("audit trail: queued lines are lost at a stop: " + r.error().text());
  }
  return Failed((*server)->Serve());
}

}  // namespace vizidu
