#include "dispatch/container_run.h"

#include <errno.h>
#include <sys/mman.h>

#include "base/fd.h"
#include "execrunner/envtext.h"

namespace vizidu::dispatch {
namespace {

// The env-file as a memory file: it vanishes with its last descriptor.
Result<std::shared_ptr<const UniqueFd>> envFileDescriptor(const std::string& text) {
  UniqueFd fd(::memfd_create("vizidu-env", MFD_CLOEXEC));
  if (!fd) return Fail(Error::syscall("memfd_create", errno));
  if (Result<void> w = WriteAll(fd.get(), text); !w) return Fail(Error::syscall("write", w.error().errnum()));
  return std::make_shared<const UniqueFd>(std::move(fd));
}

}  // namespace

Result<execrunner::ExecOptions> ContainerRunOptions(const ContainerName& name, const ContainerCommand& command,
                                                    ExecVia via, const std::shared_ptr<ContainerGroup>& group) {
  Result<DockerEnv> env = DockerRunEnv(command.vars, via);
  if (!env) return Fail(env.error());
  execrunner::ExecOptions run;
  if (!env->envFile.empty()) {
    Result<std::shared_ptr<const UniqueFd>> fd = envFileDescriptor(env->envFile);
    if (!fd) return Fail(fd.error());
    run.Descriptor3 = std::move(*fd);
  }
  if (!env->clientEnv.empty()) {
    execrunner::EnvMap values;
    for (const std::string& pair : env->clientEnv) {
      size_t eq = pair.find('=');
      values[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    run.Env = execrunner::MergeEnv(execrunner::DaemonEnv(), values);
  }
  if (via == ExecVia::kPlain) {
    run.Argv = DockerPlainExecArgv(name, *env, command.argv, command.workdir, command.user);
    return run;
  }
  run.Argv = DockerExecArgv(name, *env, command.argv, command.workdir, group ? group->Mark() : "", command.user);
  run.HoldInput = true;
  if (group) run.Started = [group](int input) { group->Started(input); };
  return run;
}

}  // namespace vizidu::dispatch
