/*
 * Tests the activation cache with loaders that stand in for real probes: one counts its calls,
 * another blocks until the test lets it go. Most checks compare the number of loads before and
 * after a request, since a hit and a repeated probe return the same variables. Host cases use real
 * files in a temporary directory, so that fingerprints change when a file is rewritten. The
 * concurrent cases first wait until the blocked probe has started, which proves that the key is
 * taken, and only then send the second request.
 */
#include "dispatch/activation_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing.h"

namespace vizidu::dispatch {
namespace {

namespace fs = std::filesystem;
using envwrap::EnvSpec;
using envwrap::RuntimeSpec;

// A probe that, once started, runs until released and then answers result.
class HeldProbe {
 public:
  // Good for one probe only: a second call of the loader, or a second waitStarted, would throw, as
  // a promise can be set and its future taken just once. The loader keeps a pointer to this
  // object, which must therefore outlive the Get that uses it.
  explicit HeldProbe(Result<EnvMap> result) : result_(std::move(result)) {}
  ActivationCache::Loader loader() {
    return [this](const RuntimeSpec&, const std::vector<EnvSpec>&, Deadline) {
      started_.set_value();
      released_.wait();
      return result_;
    };
  }
  void waitStarted() { started_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  Result<EnvMap> result_;
  std::promise<void> started_, release_;
  // Declared after release_, from which it is initialized; the other order would use a promise not
  // yet constructed.
  std::shared_future<void> released_ = release_.get_future().share();
};

class ActivationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/venv/bin");
    // Scripts/activate.bat is left out, so a venv fingerprint here also covers a key file that
    // does not exist.
    Touch("venv/pyvenv.cfg", "home = /usr\n");
    Touch("venv/bin/activate", "PATH=x\n");
  }
  // Replaces the whole content; the temporary stream closes at the end of the statement, so the
  // data is on the file before the next lookup examines it. The parent directory must exist.
  void Touch(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  ActivationCache::Loader Counting(EnvMap result) {
    return [this, result](const RuntimeSpec&, const std::vector<EnvSpec>&, Deadline) -> Result<EnvMap> {
      ++loads_;
      return result;
    };
  }

  vizidu::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  // Atomic because loaders also run on the threads of std::async.
  std::atomic<int> loads_ = 0;
};

TEST_F(ActivationCacheTest, KeyIgnoresSelectorOrder) {
  RuntimeSpec host;
  std::vector<EnvSpec> ab = {{"venv", "/a"}, {"conda", "/b"}}, ba = {{"conda", "/b"}, {"venv", "/a"}};
  EXPECT_EQ(activationCacheKey(host, ab), activationCacheKey(host, ba));
  // The texts are sorted with their kind in front, so "conda:/b" comes before "venv:/a" although
  // /a sorts before /b.
  EXPECT_EQ(activationCacheKey(host, ab).envKey, "conda:/b\x1Fvenv:/a");
  EXPECT_NE(activationCacheKey(RuntimeSpec{"docker", "c"}, ab), activationCacheKey(host, ab));
  // A container made anew under the same name has another Id.
  RuntimeSpec docker{"docker", "c"};
  EXPECT_NE(activationCacheKey(docker, ab, "id1"), activationCacheKey(docker, ab, "id2"));
}

TEST_F(ActivationCacheTest, ReusedUntilAKeyFileChanges) {
  ActivationCache cache;
  RuntimeSpec host;
  // The trailing slashes must not keep the key files from being found.
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv///"}};
  auto loader = Counting({{"PATH", "/v/bin"}});
  EXPECT_TRUE(cache.Get(host, {}, loader)->empty());
  EXPECT_EQ(loads_.load(), 0);
  ASSERT_EQ(cache.Get(host, venv, loader)->at("PATH"), "/v/bin");
  ASSERT_TRUE(cache.Get(host, venv, loader));
  EXPECT_EQ(loads_.load(), 1);
  // The file grows from 12 to 18 bytes, so the change shows even if both writes get the same
  // mtime.
  Touch("venv/pyvenv.cfg", "home = /usr/local\n");  // new size
  ASSERT_TRUE(cache.Get(host, venv, loader));
  EXPECT_EQ(loads_.load(), 2);
  Touch("venv/Scripts.activate.bat", "");  // not a key file
  // The new file changes the mtime of the venv directory, but for a venv only the files are
  // watched, not the directory.
  ASSERT_TRUE(cache.Get(host, venv, loader));
  EXPECT_EQ(loads_.load(), 2);
}

// A run as another user has entries of its own, and "~" in its selectors is
// that user's home: a change there reloads the user's entry.
TEST_F(ActivationCacheTest, AUsersEntriesAreItsOwnAndTildeIsItsHome) {
  ActivationCache cache;
  RuntimeSpec host;
  std::vector<EnvSpec> venv = {{"venv", "~/venv"}};
  auto loader = Counting({{"PATH", "/v/bin"}});
  // With dir_ as home, "~/venv" is the venv made in SetUp.
  const ActivationUser alice{"alice", dir_};
  ASSERT_TRUE(cache.Get(host, venv, loader, {}, {}, std::nullopt, alice));
  ASSERT_TRUE(cache.Get(host, venv, loader, {}, {}, std::nullopt, alice));
  EXPECT_EQ(loads_.load(), 1);
  ASSERT_TRUE(cache.Get(host, venv, loader));
  ASSERT_TRUE(cache.Get(host, venv, loader, {}, {}, std::nullopt, ActivationUser{"bob", dir_}));
  // One load each for alice, the daemon's own user and bob: alice and bob share a home and thus
  // the same files, and still get separate entries through the user in the key.
  EXPECT_EQ(loads_.load(), 3);
  Touch("venv/pyvenv.cfg", "home = /usr/local\n");
  ASSERT_TRUE(cache.Get(host, venv, loader, {}, {}, std::nullopt, alice));
  EXPECT_EQ(loads_.load(), 4);
}

TEST_F(ActivationCacheTest, FailuresAreNotCached) {
  ActivationCache cache;
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv"}};
  int calls = 0;
  auto failing = [&](const RuntimeSpec&, const std::vector<EnvSpec>&, Deadline) -> Result<EnvMap> {
    ++calls;
    return Fail(Error::plain("boom"));
  };
  EXPECT_FALSE(cache.Get(RuntimeSpec{}, venv, failing));
  EXPECT_FALSE(cache.Get(RuntimeSpec{}, venv, failing));
  EXPECT_EQ(calls, 2);
}

TEST_F(ActivationCacheTest, WaitersOfAFailedProbeProbeAgain) {
  ActivationCache cache;
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv"}};
  HeldProbe slowFailure(Fail(Error::plain("boom")));
  auto first = std::async(std::launch::async, [&] { return cache.Get(RuntimeSpec{}, venv, slowFailure.loader()); });
  // Without this the second request could reach the gate first and probe at once.
  slowFailure.waitStarted();
  auto second = std::async(std::launch::async, [&] { return cache.Get(RuntimeSpec{}, venv, Counting({{"PATH", "/v"}})); });
  // Time for the second lookup to start waiting; it must not probe while the first probe runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(loads_.load(), 0);
  slowFailure.release();
  EXPECT_EQ(first.get().error().text(), "boom");
  Result<EnvMap> got = second.get();
  // The failure belongs to the first request alone: the waiter finds nothing stored when it looks
  // again and runs its own loader.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("PATH"), "/v");
  EXPECT_EQ(loads_.load(), 1);
}

// What a bounded cache drops is only probed again: the least recently used
// entry goes first, and the bound holds however many keys pass through.
TEST_F(ActivationCacheTest, BoundedLeastRecentlyUsedFirst) {
  ActivationCache cache(3);
  auto loader = Counting({{"PATH", "/x"}});
  // Docker entries have an empty fingerprint and never go stale, so each extra load here comes
  // from an eviction.
  auto get = [&](int i) { return cache.Get(RuntimeSpec{"docker", "c" + std::to_string(i)}, {{"venv", "/v"}}, loader); };
  for (int i : {0, 1, 2}) ASSERT_TRUE(get(i));
  // The stores took ticks 1, 2 and 3 and this hit gives c0 tick 4, so storing c3 with tick 5 drops
  // c1, which still has tick 2.
  ASSERT_TRUE(get(0));  // now 1 is the least recently used
  ASSERT_TRUE(get(3));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(loads_.load(), 4);
  for (int i : {0, 2, 3}) ASSERT_TRUE(get(i));
  EXPECT_EQ(loads_.load(), 4);
  Result<EnvMap> again = get(1);  // evicted: probed again, same answer
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("PATH"), "/x");
  EXPECT_EQ(loads_.load(), 5);

  ActivationCache big;
  // 1536 different keys pass through and the last 512 stay.
  for (size_t i = 0; i < 3 * ActivationCache::kMostEntries; ++i) {
    ASSERT_TRUE(big.Get(RuntimeSpec{"docker", "c" + std::to_string(i)}, {{"venv", "/v"}}, loader, "id"));
  }
  EXPECT_EQ(big.Size(), ActivationCache::kMostEntries);
}

TEST_F(ActivationCacheTest, AContainerSeenGoneOrReplacedTakesItsEntriesAlong) {
  ActivationCache cache;
  auto loader = Counting({{"PATH", "/x"}});
  auto get = [&](const std::string& container, const std::string& id, const std::string& venv = "/v") {
    return cache.Get(RuntimeSpec{"docker", container}, {{"venv", venv}}, loader, id).has_value();
  };
  ASSERT_TRUE(get("c", "id1") && get("c", "id1", "/w") && get("c", "id2") && get("d", "id3"));
  // The fifth entry is a host run with the same container name, which ForgetContainer must leave
  // alone.
  ASSERT_TRUE(cache.Get(RuntimeSpec{"host", "c"}, {{"venv", dir_ + "/venv"}}, loader));
  EXPECT_EQ(cache.Size(), 5u);
  cache.ForgetContainer("c", "id2");  // c was made anew: the entries of the old one go
  // Both id1 entries of c went, whatever their selector; c with id2, d and the host entry remain.
  EXPECT_EQ(cache.Size(), 3u);
  cache.ForgetContainer("c");  // c is gone; a host run's "container" member is no container
  EXPECT_EQ(cache.Size(), 2u);
  const int before = loads_.load();
  EXPECT_TRUE(get("d", "id3"));
  EXPECT_TRUE(get("c", "id1"));  // probed again
  // Only c adds a load, as the entry of d was never touched.
  EXPECT_EQ(loads_.load(), before + 1);
}

TEST_F(ActivationCacheTest, AWaiterWhoseClientLeftStopsWaitingAndProbesNothing) {
  ActivationCache cache;
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv"}};
  HeldProbe slow(EnvMap{{"PATH", "/v"}});
  auto first = std::async(std::launch::async, [&] { return cache.Get(RuntimeSpec{}, venv, slow.loader()); });
  slow.waitStarted();
  std::atomic<bool> gone = false;
  auto waiter = std::async(std::launch::async, [&] {
    return cache.Get(RuntimeSpec{}, venv, Counting({{"PATH", "/w"}}), {}, [&] { return gone.load(); });
  });
  // Gives the waiter time to reach the gate while its client is still there, so that leaving has
  // to end a wait already begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gone = true;
  // The first probe is released only further down, so a waiter that kept waiting would hang the
  // test here.
  Result<EnvMap> given = waiter.get();  // while the first probe still runs
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().kind(), "RuntimeError");
  slow.release();
  EXPECT_EQ(first.get()->at("PATH"), "/v");
  EXPECT_EQ(loads_.load(), 0);
}

TEST_F(ActivationCacheTest, AWaiterStopsAtItsOwnDeadlineAndProbesNothing) {
  using Clock = std::chrono::steady_clock;
  ActivationCache cache;
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv"}};
  HeldProbe slow(EnvMap{{"PATH", "/v"}});
  auto first = std::async(std::launch::async, [&] { return cache.Get(RuntimeSpec{}, venv, slow.loader()); });
  slow.waitStarted();
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
  // Runs on the test's own thread: if the deadline were ignored, slow.release() would never be
  // reached.
  Result<EnvMap> given = cache.Get(RuntimeSpec{}, venv, Counting({{"PATH", "/w"}}), {}, {}, until);
  // Shows that the request waited out its time and was not refused at once.
  EXPECT_GE(Clock::now(), until);
  ASSERT_FALSE(given);  // while the first probe still runs
  EXPECT_EQ(given.error().text(), "failed to activate execution environment: context deadline exceeded");
  slow.release();
  EXPECT_EQ(first.get()->at("PATH"), "/v");
  EXPECT_EQ(loads_.load(), 0);
  // A request's own probe is given its deadline.
  Deadline seen;
  auto recording = [&](const RuntimeSpec&, const std::vector<EnvSpec>&, Deadline d) -> Result<EnvMap> {
    seen = d;
    return EnvMap{{"PATH", "/u"}};
  };
  until = Clock::now() + std::chrono::seconds(5);
  // The uv selector makes a new key, so the entry stored by the first probe cannot answer and the
  // loader has to run.
  ASSERT_TRUE(cache.Get(RuntimeSpec{}, {{"uv", dir_}}, recording, {}, {}, until));
  EXPECT_EQ(seen, Deadline(until));
}

TEST_F(ActivationCacheTest, FingerprintPaths) {
  fs::create_directories(dir_ + "/conda/etc/conda/activate.d");
  Touch("conda/etc/conda/activate.d/x.sh", "");
  // "base" is a name and not a prefix, so its directory must come from the CONDA_PREFIX in the
  // map.
  std::vector<fileFingerprint> fp =
      activationFingerprint(RuntimeSpec{}, {{"conda", "base"}, {"uv", dir_ + "/proj"}}, {{"CONDA_PREFIX", dir_ + "/conda"}});
  std::vector<std::string> paths;
  for (const auto& f : fp) paths.push_back(f.path.substr(dir_.size()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/conda/conda-meta/history", "/conda/etc/conda/activate.d",
                                              "/conda/etc/conda/activate.d/x.sh", "/proj/.venv/pyvenv.cfg",
                                              "/proj/pyproject.toml", "/proj/uv.lock"}));
  // conda-meta/history was never created, so it is listed without an mtime, while the activate.d
  // directory after it exists and has both values.
  EXPECT_FALSE(fp[0].mtimeNS);
  EXPECT_TRUE(fp[1].mtimeNS && fp[1].size);
  // A conda name without CONDA_PREFIX contributes nothing; containers never have a fingerprint.
  EXPECT_TRUE(activationFingerprint(RuntimeSpec{}, {{"conda", "base"}}, {}).empty());
  EXPECT_TRUE(activationFingerprint(RuntimeSpec{"docker", "c"}, {{"venv", "/v"}}, {}).empty());
}

}  // namespace
}  // namespace vizidu::dispatch
