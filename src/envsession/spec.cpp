/*
 * Turns the _env object of a request into a checked Spec and compares two such specs. ParseSpec
 * checks name, wrap, layers and runtime in that order and returns at the first failure, so
 * reordering the steps changes which error a request with several faults gets. Its helpers return
 * either a value or a plain error, which it passes on. Layers are only checked to be non-empty
 * strings here; their kind:value form is not parsed.
 */
#include "envsession/spec.h"

#include "execrunner/envtext.h"

namespace vizidu::envsession {
namespace {

// An array member whose elements must all be non-empty strings; absent or of
// another type reads as an empty list.
Result<std::vector<std::string>> stringList(const json::Value& env, const char* member, const char* message) {
  std::vector<std::string> out;
  const json::Value* v = json::Member(env, member);
  // An empty array passes as well: the "non-empty" in the messages is about the elements.
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Fail(Error::plain(message));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<envwrap::RuntimeSpec> runtimeOf(const json::Value& env) {
  const json::Value* runtime = json::Member(env, "runtime");
  if (runtime == nullptr || !runtime->is_object()) return Fail(Error::plain("env runtime must be an object"));
  envwrap::RuntimeSpec spec;
  const json::Value* type = json::Member(*runtime, "type");
  // A missing, non-string or empty type keeps RuntimeSpec's default, "host". The comparison below
  // is exact, so "Docker" is refused.
  if (type != nullptr && type->is_string() && !type->get_ref<const std::string&>().empty()) {
    spec.Type = type->get<std::string>();
  }
  if (spec.Type != "host" && spec.Type != "docker") return Fail(Error::plain("unsupported env runtime: " + spec.Type));
  const json::Value* container = json::Member(*runtime, "container");
  // Kept for "host" too, where nothing requires it; two host specs with different containers are
  // therefore not the same to sameSpec.
  if (container != nullptr && container->is_string()) spec.Container = container->get<std::string>();
  if (spec.Type == "docker" && spec.Container.empty()) return Fail(Error::plain("docker env requires container"));
  return spec;
}

}  // namespace

Result<Spec> ParseSpec(const json::Value& params) {
  const json::Value* env = json::Member(params, "_env");
  if (env == nullptr || !env->is_object()) return Fail(Error::plain("env requires object _env"));
  Spec spec;
  const json::Value* name = json::Member(*env, "name");
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return Fail(Error::plain("env name must be a non-empty string"));
  }
  spec.Name = name->get<std::string>();
  if (const json::Value* setup = json::Member(*env, "setup"); setup != nullptr && setup->is_string()) {
    spec.Setup = setup->get<std::string>();
  }
  Result<std::vector<std::string>> wrap = stringList(*env, "wrap", "env wrap must be a non-empty string array");
  if (!wrap) return Fail(wrap.error());
  spec.Wrap = std::move(*wrap);
  if (const json::Value* vars = json::Member(*env, "env"); vars != nullptr && vars->is_object()) {
    for (const auto& [key, value] : vars->get_ref<const json::Object&>()) {
      // Non-string values are accepted and become text, for example 8080 gives "8080" and [1, "a"]
      // gives "[1 a]".
      spec.Env[key] = execrunner::EnvValueText(value);
    }
  }
  Result<std::vector<std::string>> layers = stringList(*env, "layers", "env layers must be a non-empty string array");
  if (!layers) return Fail(layers.error());
  spec.Layers = std::move(*layers);
  Result<envwrap::RuntimeSpec> runtime = runtimeOf(*env);
  if (!runtime) return Fail(runtime.error());
  spec.Runtime = std::move(*runtime);
  return spec;
}

// Env is a sorted map, so the order of variables in the request makes no difference, while Wrap
// and Layers compare element by element in order.
bool sameSpec(const Spec& a, const Spec& b) {
  return a.Name == b.Name && a.Setup == b.Setup && a.Runtime == b.Runtime && a.Wrap == b.Wrap &&
         a.Layers == b.Layers && a.Env == b.Env;
}

}  // namespace vizidu::envsession
