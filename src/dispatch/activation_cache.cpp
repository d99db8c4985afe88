#include "dispatch/activation_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/mode.h"
#include "base/path.h"
#include "envwrap/activation.h"

namespace vizidu::dispatch {
namespace {

// The names readable in dir; none when it cannot be opened.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  Result<Directory> d = Directory::Open(dir);
  if (!d) return names;
  for (Result<std::optional<std::string_view>> name = d->Next(); name && *name; name = d->Next()) {
    names.emplace_back(**name);
  }
  return names;
}

void AddKeyFiles(const envwrap::EnvSpec& s, const EnvMap& activated, std::set<std::string>* paths) {
  auto add = [&](const std::string& dir, std::string_view rest) { paths->insert(path::Join({dir, rest})); };
  if (s.Kind == "venv" || s.Kind == "uv") {
    std::string d = envwrap::expandUser(s.Value);
    if (s.Kind == "venv") {
      for (std::string_view f : {"pyvenv.cfg", "bin/activate", "Scripts/activate.bat"}) add(d, f);
    } else {
      for (std::string_view f : {"pyproject.toml", "uv.lock", ".venv/pyvenv.cfg"}) add(d, f);
    }
    return;
  }
  if (s.Kind != "conda") return;
  std::string d;
  if (envwrap::LooksLikeCondaPrefix(s.Value)) {
    d = envwrap::expandUser(s.Value);
  } else if (auto it = activated.find("CONDA_PREFIX"); it != activated.end() && !it->second.empty()) {
    d = envwrap::expandUser(it->second);
  } else {
    return;
  }
  add(d, "conda-meta/history");
  std::string activateD = path::Join({d, "etc/conda/activate.d"});
  paths->insert(activateD);
  for (const std::string& name : DirectoryEntries(activateD)) add(activateD, name);
}

}  // namespace

activationKey activationCacheKey(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                                 std::string_view containerId) {
  std::vector<std::string> texts;
  for (const envwrap::EnvSpec& s : selectors) texts.push_back(s.Kind + ":" + s.Value);
  std::sort(texts.begin(), texts.end());
  std::string envKey;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) envKey.push_back('\x1F');
    envKey += texts[i];
  }
  return {runtime.Type, runtime.Container, envKey, std::string(containerId)};
}

std::vector<fileFingerprint> activationFingerprint(const envwrap::RuntimeSpec& runtime,
                                                   const std::vector<envwrap::EnvSpec>& selectors,
                                                   const EnvMap& activated) {
  std::vector<fileFingerprint> out;
  if (runtime.Type != "host") return out;
  std::set<std::string> paths;  // sorted by bytes, duplicates dropped
  for (const envwrap::EnvSpec& s : selectors) AddKeyFiles(s, activated, &paths);
  for (const std::string& p : paths) {
    fileFingerprint f{p, std::nullopt, std::nullopt};
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      f.mtimeNS = MtimeNs(st);
      f.size = st.st_size;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool fingerprintsEqual(const std::vector<fileFingerprint>& a, const std::vector<fileFingerprint>& b) { return a == b; }

// A key's right to run its probe. Whatever way the lookup leaves, the key is
// given back and the waiting lookups woken; leaving without a stored entry
// leaves the cache as it was.
class ActivationCache::probeClaim {
 public:
  probeClaim(ActivationCache& c, const activationKey& key) : c_(c), key_(key) {}
  probeClaim(const probeClaim&) = delete;
  probeClaim& operator=(const probeClaim&) = delete;
  ~probeClaim() {
    {
      std::lock_guard<std::mutex> lock(c_.activationMu_);
      c_.probing_.erase(key_);
      if (entry_) c_.entries_.insert_or_assign(key_, std::move(entry_));
    }
    c_.probeEnded_.notify_all();
  }

  void store(std::shared_ptr<const activationEntry> entry) { entry_ = std::move(entry); }

 private:
  ActivationCache& c_;
  const activationKey& key_;
  std::shared_ptr<const activationEntry> entry_;
};

Result<EnvMap> ActivationCache::Get(const envwrap::RuntimeSpec& runtime, const std::vector<envwrap::EnvSpec>& selectors,
                                    const Loader& load, std::string_view containerId) {
  if (selectors.empty()) return EnvMap{};
  activationKey key = activationCacheKey(runtime, selectors, containerId);
  auto cached = [&] {
    std::lock_guard<std::mutex> lock(activationMu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  };
  for (;;) {
    std::shared_ptr<const activationEntry> entry = cached();
    if (entry && fingerprintsEqual(activationFingerprint(runtime, selectors, entry->activated), entry->fingerprint)) {
      return entry->activated;
    }
    {
      std::unique_lock<std::mutex> lock(activationMu_);
      if (probing_.contains(key)) {
        // Someone else's probe will likely store what this request needs.
        probeEnded_.wait(lock, [&] { return !probing_.contains(key); });
        continue;
      }
      auto it = entries_.find(key);
      if ((it == entries_.end() ? nullptr : it->second) != entry) continue;  // stored meanwhile: check that one
      probing_.insert(key);
    }
    probeClaim claim(*this, key);
    Result<EnvMap> loaded = load(runtime, selectors);
    if (!loaded) return loaded;
    claim.store(std::make_shared<const activationEntry>(
        activationEntry{activationFingerprint(runtime, selectors, *loaded), *loaded}));
    return loaded;
  }
}

}  // namespace vizidu::dispatch
