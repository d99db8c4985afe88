#include "envsession/manager.h"

#include <utility>

#include "envsession/setup.h"

namespace vizidu::envsession {
namespace {

Error emptyName() { return Error::plain("env name must be a non-empty string"); }

// "ready" is always true for an open session: a session is stored only after
// its setup succeeded. Clients read the member, so it stays on the wire.
json::Value openResult(const Spec& spec) {
  return json::Value{{"name", spec.Name}, {"open", true}, {"ready", true}, {"runtime", spec.Runtime.Type}};
}

void addSetupOutput(json::Value& result, const SetupOutput& out) {
  if (!out.Stdout.empty()) result["setup_stdout"] = out.Stdout;
  if (!out.Stderr.empty()) result["setup_stderr"] = out.Stderr;
  if (out.StdoutTruncated) result["setup_stdout_truncated"] = true;
  if (out.StderrTruncated) result["setup_stderr_truncated"] = true;
}

}  // namespace

// A name's right to run its setup. Whatever way the Open leaves, the name is
// given back and the waiting Opens woken; leaving without a verdict counts as
// a failed setup.
class Manager::setupClaim {
 public:
  setupClaim(Manager& m, std::string name) : m_(m), name_(std::move(name)) {}
  setupClaim(const setupClaim&) = delete;
  setupClaim& operator=(const setupClaim&) = delete;
  ~setupClaim() {
    if (!done_) settle(nullptr);
    m_.setupEnded_.notify_all();
  }

  // Stores spec's session under the name (or removes the name's session when
  // null), replacing the one seen before the setup, and gives the name back.
  void settle(const Spec* spec) {
    std::lock_guard<std::mutex> lock(m_.mu_);
    done_ = true;
    m_.settingUp_.erase(name_);
    if (spec != nullptr) {
      m_.sessions_.insert_or_assign(name_, *spec);
    } else {
      m_.sessions_.erase(name_);
    }
  }

 private:
  Manager& m_;
  const std::string name_;
  bool done_ = false;
};

Result<json::Value> Manager::Open(const Spec& spec) {
  if (spec.Name.empty()) return Fail(emptyName());
  {
    std::unique_lock<std::mutex> lock(mu_);
    setupEnded_.wait(lock, [&] { return !settingUp_.contains(spec.Name); });
    auto it = sessions_.find(spec.Name);
    if (it != sessions_.end() && sameSpec(it->second, spec)) return openResult(spec);
    if (spec.Setup.empty()) {
      sessions_.insert_or_assign(spec.Name, spec);
      return openResult(spec);
    }
    settingUp_.insert(spec.Name);
  }

  setupClaim claim(*this, spec.Name);
  Result<SetupOutput> out = runSetup(spec);
  if (!out) {
    claim.settle(nullptr);
    return Fail(out.error());
  }
  json::Value result = openResult(spec);
  addSetupOutput(result, *out);
  claim.settle(&spec);
  return result;
}

Result<json::Value> Manager::Close(const std::string& name) {
  if (name.empty()) return Fail(emptyName());
  std::lock_guard<std::mutex> lock(mu_);
  json::Value result{{"name", name}, {"open", false}};
  if (sessions_.erase(name) != 0) result["closed"] = true;
  return result;
}

Result<json::Value> Manager::Status(const std::string& name) {
  if (name.empty()) return Fail(emptyName());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return json::Value{{"name", name}, {"open", false}, {"ready", false}};
  return openResult(it->second);
}

}  // namespace vizidu::envsession
