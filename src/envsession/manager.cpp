#include "envsession/manager.h"

#include "envsession/setup.h"

namespace vizidu::envsession {
namespace {

Error emptyName() { return Error::plain("env name must be a non-empty string"); }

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

Result<json::Value> Manager::Open(const Spec& spec) {
  if (spec.Name.empty()) return Fail(emptyName());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(spec.Name);
  if (it != sessions_.end() && it->second.Ready && sameSpec(it->second.Spec, spec)) return openResult(spec);
  if (it != sessions_.end()) sessions_.erase(it);

  json::Value result = openResult(spec);
  if (!spec.Setup.empty()) {
    Result<SetupOutput> out = runSetup(spec);
    if (!out) return Fail(out.error());
    addSetupOutput(result, *out);
  }
  sessions_.emplace(spec.Name, Session{spec, true});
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
  return json::Value{{"name", name}, {"open", true}, {"ready", it->second.Ready}, {"runtime", it->second.Spec.Runtime.Type}};
}

}  // namespace vizidu::envsession
