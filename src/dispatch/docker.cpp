#include "dispatch/docker.h"

#include <optional>

#include "dispatch/collect.h"

namespace vizidu::dispatch {
namespace {

// docker's output as an array of objects. Like the request reader, a null
// stands for an empty array or object; any other wrong shape is a JSON type
// error and malformed text the reader's own syntax error.
Result<json::Value> parseInspectOutput(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return v;
  if (v->is_null()) return json::Value::array();
  if (!v->is_array()) {
    return Fail(Error::jsonType(std::string("json: cannot decode ") + json::TypeName(*v) + " into an array"));
  }
  for (const json::Value& item : *v) {
    if (!item.is_object() && !item.is_null()) {
      return Fail(Error::jsonType(std::string("json: cannot decode ") + json::TypeName(item) + " into an object"));
    }
  }
  return v;
}

std::string stringMember(const json::Value* object, std::string_view name) {
  const json::Value* m = object ? json::Member(*object, name) : nullptr;
  return m && m->is_string() ? m->get<std::string>() : "";
}

json::Value describe(std::string_view name, const json::Value& inspected) {
  const json::Value* state = json::Member(inspected, "State");
  const json::Value* running = state ? json::Member(*state, "Running") : nullptr;
  const json::Value* pid = state ? json::Member(*state, "Pid") : nullptr;
  return json::Value{
      {"type", "docker"},
      {"container", std::string(name)},
      {"id", stringMember(&inspected, "Id").substr(0, 12)},
      {"image", stringMember(json::Member(inspected, "Config"), "Image")},
      {"status", stringMember(state, "Status")},
      {"running", running && running->is_boolean() && running->get<bool>()},
      {"pid", pid && pid->is_number() ? pid->get<double>() : 0.0},
  };
}

// The failure of an inspection that docker itself reported.
Error inspectFailure(const ContainerName& name, const ProcessOutput& out) {
  if (out.Stderr.empty()) return Error::plain("docker container not found: " + name.str());
  return Error::plain(out.Stderr);
}

}  // namespace

Result<ContainerName> ContainerName::Make(std::string_view name) {
  if (name.starts_with('-')) return Fail(Error::plain("invalid container name: " + std::string(name)));
  return ContainerName(std::string(name));
}

std::vector<std::string> DockerInspectArgv(const ContainerName& name) { return {"docker", "inspect", name.str()}; }

std::vector<std::string> DockerExecArgv(const ContainerName& name, const std::vector<std::string>& env,
                                        const std::vector<std::string>& command, std::string_view workdir) {
  std::vector<std::string> argv = {"docker", "exec"};
  if (!workdir.empty()) {
    argv.push_back("--workdir");
    argv.emplace_back(workdir);
  }
  for (const std::string& pair : env) {
    argv.push_back("--env");
    argv.push_back(pair);
  }
  argv.push_back(name.str());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Result<json::Value> dockerInfo(std::string_view requested) {
  Result<ContainerName> name = ContainerName::Make(requested);
  if (!name) return Fail(name.error());
  std::optional<std::string> docker = LookPath("docker");
  if (!docker) return Fail(Error::plain("docker command not found on node host"));
  Result<ProcessOutput> out = RunCollect(*docker, DockerInspectArgv(*name));
  if (!out) return Fail(out.error());
  if (!out->Success()) return Fail(inspectFailure(*name, *out));
  Result<json::Value> list = parseInspectOutput(out->Stdout);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(Error::plain("docker inspect returned no data for " + name->str()));
  return describe(name->str(), list->front());
}

}  // namespace vizidu::dispatch
