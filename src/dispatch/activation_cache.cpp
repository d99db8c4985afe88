/*
 * Keeps the variables that an activated environment yields, so that a probe runs only when no
 * stored result fits. A request becomes a key, its entry is looked up, and the entry counts only
 * if the key files, examined again at that moment, match the fingerprint stored with it. A miss
 * passes through a per-key gate, looks again, and only then calls the loader and stores the
 * result. File checks and probes run outside the mutex, which guards just the map and its use
 * clock.
 */
#include "dispatch/activation_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/mode.h"
#include "base/path.h"
#include "dispatch/activation_probe.h"
#include "envwrap/activation.h"

namespace vizidu::dispatch {
namespace {

// The names readable in dir; none when it cannot be opened.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  Result<Directory> d = Directory::Open(dir);
  if (!d) return names;
  // Stops at the end of the directory or at the first read error; names read before an error are
  // kept.
  for (Result<std::optional<std::string_view>> name = d->Next(); name && *name; name = d->Next()) {
    names.emplace_back(**name);
  }
  return names;
}

void AddKeyFiles(const envwrap::EnvSpec& s, const EnvMap& activated, const std::optional<std::string>& home,
                 std::set<std::string>* paths) {
  auto add = [&](const std::string& dir, std::string_view rest) { paths->insert(path::Join({dir, rest})); };
  // An ActivationUser's home decides what "~" means when there is one, so the files examined are
  // that user's and not the daemon's.
  auto expandUser = [&](std::string_view p) { return home ? path::ExpandUser(p, *home) : envwrap::expandUser(p); };
  if (s.Kind == "venv" || s.Kind == "uv") {
    std::string d = expandUser(s.Value);
    if (s.Kind == "venv") {
      for (std::string_view f : {"pyvenv.cfg", "bin/activate", "Scripts/activate.bat"}) add(d, f);
    } else {
      for (std::string_view f : {"pyproject.toml", "uv.lock", ".venv/pyvenv.cfg"}) add(d, f);
    }
    return;
  }
  // Other kinds add no files, so on their own they give an empty fingerprint, which equals itself
  // at each later check.
  if (s.Kind != "conda") return;
  std::string d;
  if (envwrap::LooksLikeCondaPrefix(s.Value)) {
    d = expandUser(s.Value);
  } else if (auto it = activated.find("CONDA_PREFIX"); it != activated.end() && !it->second.empty()) {
    // A conda environment given by name tells nothing of its place, so its directory comes from
    // the CONDA_PREFIX that the probe reported.
    d = expandUser(it->second);
  } else {
    return;
  }
  add(d, "conda-meta/history");
  std::string activateD = path::Join({d, "etc/conda/activate.d"});
  // The directory itself is watched as well as its scripts: adding or removing a script changes
  // the directory's mtime, while editing one in place changes only the script's.
  paths->insert(activateD);
  for (const std::string& name : DirectoryEntries(activateD)) add(activateD, name);
}

}  // namespace

activationKey activationCacheKey(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                                 std::string_view containerId, std::string_view user) {
  std::vector<std::string> texts;
  for (const envwrap::EnvSpec& s : selectors) texts.push_back(s.Kind + ":" + s.Value);
  // Sorting makes the key independent of selector order; repeated selectors are kept, so naming
  // one twice gives another key.
  std::sort(texts.begin(), texts.end());
  std::string envKey;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) envKey.push_back('\x1F');
    envKey += texts[i];
  }
  return {runtime.Type, runtime.Container, envKey, std::string(containerId), std::string(user)};
}

std::vector<fileFingerprint> activationFingerprint(const envwrap::RuntimeSpec& runtime,
                                                   const std::vector<envwrap::EnvSpec>& selectors,
                                                   const EnvMap& activated, const std::optional<std::string>& home) {
  std::vector<fileFingerprint> out;
  // Paths in a container's selectors are not host paths, so examining them here would say nothing;
  // such entries depend on the container Id in the key instead.
  if (runtime.Type != "host") return out;
  std::set<std::string> paths;  // sorted by bytes, duplicates dropped
  for (const envwrap::EnvSpec& s : selectors) AddKeyFiles(s, activated, home, &paths);
  for (const std::string& p : paths) {
    fileFingerprint f{p, std::nullopt, std::nullopt};
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      f.mtimeNS = MtimeNs(st);
      f.size = st.st_size;
    }
    // A missing file is recorded too, without mtime and size, so that creating it later makes the
    // fingerprints differ.
    out.push_back(std::move(f));
  }
  return out;
}

bool fingerprintsEqual(const std::vector<fileFingerprint>& a, const std::vector<fileFingerprint>& b) { return a == b; }

std::shared_ptr<const ActivationCache::activationEntry> ActivationCache::lookup(const activationKey& key) {
  std::lock_guard<std::mutex> lock(activationMu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Only a hit moves the clock, and it counts as a use even if the caller then finds the entry
  // stale.
  it->second.lastUsed = ++useClock_;
  return it->second.entry;
}

void ActivationCache::store(const activationKey& key, std::shared_ptr<const activationEntry> entry) {
  std::lock_guard<std::mutex> lock(activationMu_);
  entries_.insert_or_assign(key, slot{std::move(entry), ++useClock_});
  // A scan at most once per probe, which costs far more than 512 steps.
  while (entries_.size() > most_) {
    // The entry just stored has the highest tick, so it is the last to be chosen.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUsed < b.second.lastUsed;
    });
    entries_.erase(oldest);
  }
}

void ActivationCache::ForgetContainer(std::string_view container, std::string_view keepId) {
  std::lock_guard<std::mutex> lock(activationMu_);
  std::erase_if(entries_, [&](const auto& e) {
    const activationKey& k = e.first;
    // A host key may carry a container name as well, hence the check of the type.
    return k.runtimeType == "docker" && k.container == container && k.containerId != keepId;
  });
}

size_t ActivationCache::Size() {
  std::lock_guard<std::mutex> lock(activationMu_);
  return entries_.size();
}

Result<EnvMap> ActivationCache::Get(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                                    const Loader& load, std::string_view containerId, const Probe& gone,
                                    Deadline deadline, const ActivationUser& user) {
  // Nothing to activate: neither the cache nor the loader is touched.
  if (selectors.empty()) return EnvMap{};
  activationKey key = activationCacheKey(runtime, selectors, containerId, user.key);
  auto fingerprint = [&](const EnvMap& activated) {
    return activationFingerprint(runtime, selectors, activated, user.home);
  };
  auto valid = [&](const std::shared_ptr<const activationEntry>& entry) {
    return entry && fingerprintsEqual(fingerprint(entry->activated), entry->fingerprint);
  };
  if (std::shared_ptr<const activationEntry> entry = lookup(key); valid(entry)) return entry->activated;
  // turn stays in scope until the return, past store, so the next request for this key finds the
  // result when it looks again.
  auto turn = probing_.Enter(key, gone, deadline);
  // Answered as its own probe would be had the deadline kept it from
  // starting: whose probe ran meanwhile is no concern of the caller's.
  if (!turn && turn.error() == GateRefusal::kDeadline) return Fail(ActivationFailure(execrunner::kDeadlineExceeded));
  if (!turn) return Fail(GateRefusalError(turn.error()));
  // Another request's probe of this key may have stored it while this one waited.
  if (std::shared_ptr<const activationEntry> entry = lookup(key); valid(entry)) return entry->activated;
  Result<EnvMap> loaded = load(runtime, selectors, deadline);
  if (!loaded) return loaded;
  // The fingerprint can only be taken after the load, as a conda name finds its files through the
  // loaded CONDA_PREFIX.
  store(key, std::make_shared<const activationEntry>(activationEntry{fingerprint(*loaded), *loaded}));
  return loaded;
}

}  // namespace vizidu::dispatch
