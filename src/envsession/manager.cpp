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

Result<json::Value> Manager::Open(const Spec& spec, const std::function<bool()>& gone) {
  if (spec.Name.empty()) return Fail(emptyName());
  auto turn = opening_.Enter(spec.Name, gone);
  if (!turn) return Fail(GateRefusalError(turn.error()));
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(spec.Name);
    if (it != sessions_.end() && sameSpec(it->second, spec)) return openResult(spec);
    if (spec.Setup.empty()) {
      sessions_.insert_or_assign(spec.Name, spec);
      return openResult(spec);
    }
  }
  // Until the setup's verdict, Close and Status see the session stored
  // before this Open; the verdict replaces it, or removes it, in one step.
  Result<SetupOutput> out = runSetup(spec);
  json::Value result = openResult(spec);
  if (out) addSetupOutput(result, *out);
  std::lock_guard<std::mutex> lock(mu_);
  if (!out) {
    sessions_.erase(spec.Name);
    return Fail(out.error());
  }
  sessions_.insert_or_assign(spec.Name, spec);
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
