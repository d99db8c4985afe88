#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "envwrap/selection.h"
#include "execrunner/envtext.h"

namespace vizidu::dispatch {

using EnvMap = execrunner::EnvMap;

struct activationKey {
  std::string runtimeType;
  std::string container;
  std::string envKey;  // "kind:value" texts, sorted, joined by 0x1F
  // The inspected container's Id: an entry belongs to one container, so a
  // container removed and made anew under the same name is probed afresh,
  // while a restarted one (same Id) keeps its entry.
  std::string containerId;
  auto operator<=>(const activationKey&) const = default;
};

struct fileFingerprint {
  std::string path;
  std::optional<int64_t> mtimeNS;  // absent exactly when the path cannot be examined
  std::optional<int64_t> size;
  bool operator==(const fileFingerprint&) const = default;
};

activationKey activationCacheKey(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                                 std::string_view containerId = {});

// The state of the environments' key files on the host; empty for containers.
std::vector<fileFingerprint> activationFingerprint(const envwrap::RuntimeSpec& runtime,
                                                   const std::vector<envwrap::EnvSpec>& selectors,
                                                   const EnvMap& activated);

bool fingerprintsEqual(const std::vector<fileFingerprint>& a, const std::vector<fileFingerprint>& b);

// Activated environments by runtime and selectors, reused while the key
// files are unchanged. One lock is held through a whole lookup, probe
// included, so concurrent requests never probe the same key twice; callers
// get copies and the cached maps are never handed out. Failures are never
// cached.
class ActivationCache {
 public:
  using Loader = std::function<Result<EnvMap>(const envwrap::RuntimeSpec&, const std::vector<envwrap::EnvSpec>&)>;

  Result<EnvMap> Get(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                     const Loader& load, std::string_view containerId = {});

 private:
  struct activationEntry {
    std::vector<fileFingerprint> fingerprint;
    EnvMap activated;
  };
  std::mutex activationMu_;
  std::map<activationKey, activationEntry> entries_;  // GUARDED_BY(activationMu_)
};

}  // namespace vizidu::dispatch

namespace vizidu::dispatch {

// Runs the activation probe (`env -0` inside the wrapper chain, inside the
// container for docker runtimes) with a 30-second limit and parses the dump.
Result<EnvMap> loadActivationEnvironment(const envwrap::RuntimeSpec& runtime,
                                         const std::vector<envwrap::EnvSpec>& selectors);

}  // namespace vizidu::dispatch
