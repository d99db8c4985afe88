#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/keyed_gate.h"
#include "envwrap/selection.h"
#include "execrunner/envtext.h"

namespace vizidu::dispatch {

using EnvMap = execrunner::EnvMap;

// When a request's time limit passes; none without a limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct activationKey {
  std::string runtimeType;
  std::string container;
  std::string envKey;  // "kind:value" texts, sorted, joined by 0x1F
  // The inspected container's Id: an entry belongs to one container, so a
  // container removed and made anew under the same name is probed afresh,
  // while a restarted one (same Id) keeps its entry.
  std::string containerId;
  // Whose probe: a run as another user probes as that user (ActivationUser).
  std::string user;
  auto operator<=>(const activationKey&) const = default;
};

// Whose activated environments: a run as another user probes as that user,
// so its entries are kept apart from everyone else's, and "~" in its
// selectors is that user's home.
struct ActivationUser {
  std::string key;                  // empty: the daemon's own user
  std::optional<std::string> home;  // none: the daemon's home
};

struct fileFingerprint {
  std::string path;
  std::optional<int64_t> mtimeNS;  // absent exactly when the path cannot be examined
  std::optional<int64_t> size;
  bool operator==(const fileFingerprint&) const = default;
};

activationKey activationCacheKey(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                                 std::string_view containerId = {}, std::string_view user = {});

// The state of the environments' key files on the host; empty for containers.
// home is what "~" in a selector names (none: the daemon's home).
std::vector<fileFingerprint> activationFingerprint(const envwrap::RuntimeSpec& runtime,
                                                   const std::vector<envwrap::EnvSpec>& selectors,
                                                   const EnvMap& activated,
                                                   const std::optional<std::string>& home = std::nullopt);

bool fingerprintsEqual(const std::vector<fileFingerprint>& a, const std::vector<fileFingerprint>& b);

// Activated environments by runtime and selectors, reused while the key
// files are unchanged. Thread-safe, and no request waits for a probe that is
// not its own: the lock is only held to look at the map, a key being probed
// is held at a gate so that one probe at a time runs per key, and requests
// that miss on a key under probe wait for that probe and then look again
// (sharing its result); a waiter whose requester has gone, or whose deadline
// passes, stops waiting and probes nothing. Entries are immutable once
// stored and replaced whole, so a valid entry is checked and copied without
// the lock. Callers get copies; failures are never cached and leave any old
// entry in place.
//
// Bounded: at most `most` entries, the least recently used going first, and
// a container's entries go as soon as the container is seen gone or
// replaced (ForgetContainer). A dropped entry is only a later probe: what a
// request gets never depends on what the cache holds.
class ActivationCache {
 public:
  // Probes the environment; its run ends by the deadline at the latest.
  using Loader =
      std::function<Result<EnvMap>(const envwrap::RuntimeSpec&, const std::vector<envwrap::EnvSpec>&, Deadline)>;
  using Probe = std::function<bool()>;  // true once the requester has gone

  // A node runs a few host environments and, per container in use, a
  // selector set or two: hundreds of live keys at the very most. An entry
  // is one environment's variables, a few KiB, so the bound keeps the cache
  // within a few MiB on a host that makes a container per job.
  static constexpr size_t kMostEntries = 512;

  explicit ActivationCache(size_t most = kMostEntries) : most_(most) {}

  // A request whose deadline passes while another request probes its key
  // fails as an activation whose deadline passed before its probe started
  // ("failed to activate execution environment: context deadline exceeded").
  Result<EnvMap> Get(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                     const Loader& load, std::string_view containerId = {}, const Probe& gone = {},
                     Deadline deadline = std::nullopt, const ActivationUser& user = {});

  // Drops the entries of the container runs named container whose container
  // Id is not keepId: all of them when keepId is empty (no such container
  // any more), the ones of an earlier container of that name otherwise.
  void ForgetContainer(std::string_view container, std::string_view keepId = {});

  size_t Size();

 private:
  struct activationEntry {
    std::vector<fileFingerprint> fingerprint;
    EnvMap activated;
  };
  struct slot {
    std::shared_ptr<const activationEntry> entry;
    uint64_t lastUsed;  // a tick of useClock_
  };

  std::shared_ptr<const activationEntry> lookup(const activationKey& key);
  void store(const activationKey& key, std::shared_ptr<const activationEntry> entry);

  const size_t most_;
  KeyedGate<activationKey> probing_;  // held by the one probe of a key
  std::mutex activationMu_;
  std::map<activationKey, slot> entries_;  // GUARDED_BY(activationMu_)
  uint64_t useClock_ = 0;                  // GUARDED_BY(activationMu_)
};

}  // namespace vizidu::dispatch
