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

class ActivationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/venv/bin");
    Touch("venv/pyvenv.cfg", "home = /usr\n");
    Touch("venv/bin/activate", "PATH=x\n");
  }
  void Touch(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }

  ActivationCache::Loader Counting(EnvMap result) {
    return [this, result](const RuntimeSpec&, const std::vector<EnvSpec>&) -> Result<EnvMap> {
      ++loads_;
      return result;
    };
  }

  vizidu::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::atomic<int> loads_ = 0;
};

TEST_F(ActivationCacheTest, KeyIgnoresSelectorOrder) {
  RuntimeSpec host;
  std::vector<EnvSpec> ab = {{"venv", "/a"}, {"conda", "/b"}}, ba = {{"conda", "/b"}, {"venv", "/a"}};
  EXPECT_EQ(activationCacheKey(host, ab), activationCacheKey(host, ba));
  EXPECT_EQ(activationCacheKey(host, ab).envKey, "conda:/b\x1Fvenv:/a");
  EXPECT_NE(activationCacheKey(RuntimeSpec{"docker", "c"}, ab), activationCacheKey(host, ab));
  // A container made anew under the same name has another Id.
  RuntimeSpec docker{"docker", "c"};
  EXPECT_NE(activationCacheKey(docker, ab, "id1"), activationCacheKey(docker, ab, "id2"));
}

TEST_F(ActivationCacheTest, ReusedUntilAKeyFileChanges) {
  ActivationCache cache;
  RuntimeSpec host;
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv///"}};
  auto loader = Counting({{"PATH", "/v/bin"}});
  EXPECT_TRUE(cache.Get(host, {}, loader)->empty());
  EXPECT_EQ(loads_.load(), 0);
  ASSERT_EQ(cache.Get(host, venv, loader)->at("PATH"), "/v/bin");
  ASSERT_TRUE(cache.Get(host, venv, loader));
  EXPECT_EQ(loads_.load(), 1);
  Touch("venv/pyvenv.cfg", "home = /usr/local\n");  // new size
  ASSERT_TRUE(cache.Get(host, venv, loader));
  EXPECT_EQ(loads_.load(), 2);
  Touch("venv/Scripts.activate.bat", "");  // not a key file
  ASSERT_TRUE(cache.Get(host, venv, loader));
  EXPECT_EQ(loads_.load(), 2);
}

TEST_F(ActivationCacheTest, FailuresAreNotCached) {
  ActivationCache cache;
  std::vector<EnvSpec> venv = {{"venv", dir_ + "/venv"}};
  int calls = 0;
  auto failing = [&](const RuntimeSpec&, const std::vector<EnvSpec>&) -> Result<EnvMap> {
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
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  auto slowFailure = [&](const RuntimeSpec&, const std::vector<EnvSpec>&) -> Result<EnvMap> {
    started.set_value();
    released.wait();
    return Fail(Error::plain("boom"));
  };
  auto first = std::async(std::launch::async, [&] { return cache.Get(RuntimeSpec{}, venv, slowFailure); });
  started.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return cache.Get(RuntimeSpec{}, venv, Counting({{"PATH", "/v"}})); });
  // Time for the second lookup to start waiting; it must not probe while the first probe runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(loads_.load(), 0);
  release.set_value();
  EXPECT_EQ(first.get().error().text(), "boom");
  Result<EnvMap> got = second.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("PATH"), "/v");
  EXPECT_EQ(loads_.load(), 1);
}

TEST_F(ActivationCacheTest, FingerprintPaths) {
  fs::create_directories(dir_ + "/conda/etc/conda/activate.d");
  Touch("conda/etc/conda/activate.d/x.sh", "");
  std::vector<fileFingerprint> fp =
      activationFingerprint(RuntimeSpec{}, {{"conda", "base"}, {"uv", dir_ + "/proj"}}, {{"CONDA_PREFIX", dir_ + "/conda"}});
  std::vector<std::string> paths;
  for (const auto& f : fp) paths.push_back(f.path.substr(dir_.size()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/conda/conda-meta/history", "/conda/etc/conda/activate.d",
                                              "/conda/etc/conda/activate.d/x.sh", "/proj/.venv/pyvenv.cfg",
                                              "/proj/pyproject.toml", "/proj/uv.lock"}));
  EXPECT_FALSE(fp[0].mtimeNS);
  EXPECT_TRUE(fp[1].mtimeNS && fp[1].size);
  // A conda name without CONDA_PREFIX contributes nothing; containers never have a fingerprint.
  EXPECT_TRUE(activationFingerprint(RuntimeSpec{}, {{"conda", "base"}}, {}).empty());
  EXPECT_TRUE(activationFingerprint(RuntimeSpec{"docker", "c"}, {{"venv", "/v"}}, {}).empty());
}

}  // namespace
}  // namespace vizidu::dispatch
