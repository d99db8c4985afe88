#include <errno.h>
#include <limits.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "dispatch/dispatcher.h"
#include "dispatch/docker.h"
#include "envwrap/selection.h"

namespace vizidu::dispatch {
namespace {

#define VIZIDU_STR2(x) #x
#define VIZIDU_STR(x) VIZIDU_STR2(x)

// The toolchain that built the daemon, as its short name and version.
#if defined(__clang__)
constexpr const char* kToolchain =
    "clang" VIZIDU_STR(__clang_major__) "." VIZIDU_STR(__clang_minor__) "." VIZIDU_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr const char* kToolchain =
    "gcc" VIZIDU_STR(__GNUC__) "." VIZIDU_STR(__GNUC_MINOR__) "." VIZIDU_STR(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kToolchain = "unknown";
#endif

// The build's processor architecture and operating system, in the names
// controllers use across platforms.
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#else
constexpr const char* kArch = "unknown";
#endif

#if defined(__linux__)
constexpr const char* kOS = "linux";
#else
constexpr const char* kOS = "unknown";
#endif

struct DiskUsage {
  uint64_t total, used, free;
};

// Space of the file system holding path, in units of its block size (not
// the fragment size). Free counts what an unprivileged user may still use, so
// blocks reserved for the superuser count as used. Fails with the bare errno.
Result<DiskUsage> diskUsage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Error::fromErrno(errno));
  uint64_t size = st.f_bsize;
  uint64_t blocks = st.f_blocks;
  uint64_t avail = std::min<uint64_t>(st.f_bavail, blocks);  // a broken report must not wrap "used"
  return DiskUsage{blocks * size, (blocks - avail) * size, avail * size};
}

// The machine's host name, or "" when it cannot be read.
std::string hostname() {
  char name[HOST_NAME_MAX + 1];
  if (::gethostname(name, sizeof name) != 0) return "";
  name[HOST_NAME_MAX] = '\0';
  return name;
}

json::Value environmentsJson(const std::vector<envwrap::EnvSpec>& specs) {
  json::Value list = json::Value::array();
  for (const envwrap::EnvSpec& spec : specs) list.push_back({{"type", spec.Kind}, {"value", spec.Value}});
  return list;
}

}  // namespace

Result<json::Value> RpcDispatcher::NodeInfo(const json::Value& params, const CancelProbe&) {
  // The disk is queried before the parameters are looked at, so a vanished
  // data directory is reported even for a malformed request.
  Result<DiskUsage> disk = diskUsage(inventory_.DataDir);
  if (!disk) return Fail(disk.error());
  json::Value info = {
      {"node_id", inventory_.NodeID},
      {"hostname", hostname()},
      {"architecture", kArch},
      {"platform", std::string(kOS) + "/" + kArch},
      // The member keeps the name clients read; it holds the toolchain
      // that built the daemon (here the C++ compiler), never a Python
      // installation on the node: nothing is probed for it.
      {"python", kToolchain},
      {"daemon_version", kDaemonVersion},
      {"uid", static_cast<uint64_t>(::getuid())},
      {"data_dir", inventory_.DataDir},
      {"disk", {{"total", disk->total}, {"used", disk->used}, {"free", disk->free}}},
  };
  Result<envwrap::RuntimeSpec> runtime = envwrap::runtimeSpecFromParams(params);
  if (!runtime) return Fail(runtime.error());
  Result<std::vector<envwrap::EnvSpec>> envs = envwrap::environments(params);
  if (!envs) return Fail(envs.error());
  if (runtime->Type == "docker") {
    Result<json::Value> container = dockerInfo(runtime->Container);
    if (!container) return Fail(container.error());
    info["runtime"] = std::move(*container);
  } else {
    info["runtime"] = runtime->ToJson();
  }
  info["environments"] = environmentsJson(*envs);
  return info;
}

}  // namespace vizidu::dispatch
