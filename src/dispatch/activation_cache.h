#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// files are unchanged. Thread-safe, and no request waits for a probe that is
// not its own: the lock is only held to look at the maps, a key being probed
// is marked so that one probe at a time runs per key, and requests that miss
// on a key under probe wait for that probe and then look again (sharing its
// result). Entries are immutable once stored and replaced whole, so a valid
// entry is checked and copied without the lock. Callers get copies; failures
// are never cached and leave any old entry in place.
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
  class probeClaim;

  std::mutex activationMu_;
  std::condition_variable probeEnded_;  // signalled whenever a key leaves probing_
  std::map<activationKey, std::shared_ptr<const activationEntry>> entries_;  // GUARDED_BY(activationMu_)
  std::set<activationKey> probing_;                                          // GUARDED_BY(activationMu_)
};

}  // namespace vizidu::dispatch
