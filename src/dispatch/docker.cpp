#include "dispatch/docker.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <set>

#include "base/utf8.h"
#include "dispatch/look_path.h"
#include "execrunner/runner.h"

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
Error inspectFailure(const ContainerName& name, const execrunner::ProcessOutput& out) {
  if (out.Stderr.empty()) return Error::plain("docker container not found: " + name.str());
  return Error::plain(out.Stderr);
}

// Whether the client's env-file reader gives this variable back unchanged:
// it reads lines of at most 64 KiB, drops a carriage return before the line
// end, trims leading white space, skips lines starting with "#", refuses
// names holding blanks and files holding invalid UTF-8.
bool envFileCarries(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  if (name.size() + value.size() + 2 > 60000) return false;
  if (name.starts_with('#')) return false;
  for (char c : name) {
    if (c <= 0x20 || c >= 0x7F) return false;  // printable ASCII only
  }
  if (value.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) return false;
  if (value.ends_with('\r')) return false;
  return utf8::Valid(value);  // the same rules as the client's Go decoder
}

// Names that the docker client itself, the Go runtime or the C library's
// loader read from the client's environment: a value for the container must
// never reach them there.
bool clientReads(std::string_view name) {
  static const std::set<std::string_view> exact = {
      "HOME", "PATH", "USER", "LOGNAME", "SHELL", "TMPDIR", "TERM", "TZ", "TZDIR", "LANG", "LANGUAGE",
      "NLSPATH", "LOCPATH", "GCONV_PATH", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN", "RES_OPTIONS",
      "RESOLV_HOST_CONF", "SSL_CERT_FILE", "SSL_CERT_DIR", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
  static constexpr std::array<std::string_view, 12> prefixes = {
      "DOCKER_", "LD_", "GO", "LC_", "MALLOC_", "SSH_", "XDG_", "OTEL_", "NOTARY_", "BUILDX_", "BUILDKIT_", "COMPOSE_"};
  if (exact.contains(name)) return true;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The variables a shell rewrites as it starts (PWD to its working
// directory; SHLVL one up under bash and busybox).
constexpr std::array<std::string_view, 2> kShellSets = {"PWD", "SHLVL"};

// A stand-in name for one of kShellSets, "ZELVO_EXEC_" and the name,
// lengthened until no variable of the run has it.
std::string standIn(std::string_view name, const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string alias = "ZELVO_EXEC_" + std::string(name);
  auto taken = [&](const std::string& a) {
    return std::any_of(vars.begin(), vars.end(), [&](const auto& v) { return v.first == a; });
  };
  while (taken(alias)) alias += '_';
  return alias;
}

// The watcher reads the run's stdin (fd 3 once saved) until it ends, then
// kills the process group, which runc made the exec's own; once the command
// has ended the shell kills the watcher and reaps it, since the container's
// PID 1 may never do so. Before the exec the run's own PWD and SHLVL are put
// back (or unset). A first word starting with "-" runs as a plain command:
// some shells' exec reads it as an option, others take no "--", and no
// builtin has such a name.
std::string prologue(const DockerEnv& env) {
  std::string vars;
  std::string unset;
  for (std::string_view name : kShellSets) {
    auto r = std::find_if(env.restored.begin(), env.restored.end(), [&](const auto& p) { return p.first == name; });
    if (r == env.restored.end()) {
      unset.append(" ").append(name);
      continue;
    }
    vars.append(r->first).append("=$").append(r->second).append("; export ").append(r->first).append("; ");
    unset.append(" ").append(r->second);
  }
  std::string script =
      "exec 3<&0 </dev/null 4>&2 2>/dev/null; "
      "{ while read -r x; do :; done <&3; kill -s KILL 0; } >/dev/null 4>&- & w=$!; (";
  script.append(vars).append("unset").append(unset);
  script.append("; case $1 in -*) \"$@\";; *) exec \"$@\";; esac) 2>&4 3<&- 4>&-; s=$?; kill $w; wait $w; exit $s");
  return script;
}

// The engine's report that a container has no sh, up to where it names the
// missing program: one line on the client's standard output.
constexpr std::string_view kEngineRefusal = "OCI runtime exec failed: ";
constexpr std::string_view kNoShell = "exec: \"sh\": executable file not found in $PATH";
constexpr size_t kRefusalLimit = 1024;

}  // namespace

Result<ContainerInspection> inspectContainer(const ContainerName& name, const std::optional<InspectLimit>& limit) {
  std::optional<std::string> docker = LookPath("docker");
  if (!docker) return Fail(Error::plain("docker command not found on node host"));
  bool runs = limit && limit->left < kInspectLimit;
  // Rounded up: a limit left of a few microseconds still gives the client a
  // moment rather than none.
  auto within = runs ? std::chrono::ceil<std::chrono::milliseconds>(limit->left)
                     : std::chrono::milliseconds(kInspectLimit);
  Result<execrunner::ProcessOutput> out = execrunner::RunCollect(*docker, DockerInspectArgv(name), within);
  if (!out) return Fail(out.error());
  if (out->TimedOut) {
    return Fail(Error::plain("docker inspect of container " + name.str() + " did not answer within " +
                             (runs ? limit->runLimitText : std::to_string(kInspectLimit.count())) + " seconds"));
  }
  if (!out->Success()) return Fail(inspectFailure(name, *out));
  Result<json::Value> list = parseInspectOutput(out->Stdout);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(Error::plain("docker inspect returned no data for " + name.str()));
  const json::Value& first = list->front();
  return ContainerInspection{describe(name.str(), first), stringMember(&first, "Id")};
}

bool containerMissing(const Error& inspectionFailure) {
  std::string text = inspectionFailure.text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.starts_with("docker container not found: ") || text.find("no such container") != std::string::npos ||
         text.find("no such object") != std::string::npos;
}

Result<DockerEnv> DockerRunEnv(const std::vector<std::pair<std::string, std::string>>& vars, ExecVia via) {
  DockerEnv out;
  for (const auto& [given, value] : vars) {
    std::string name = given;
    if (via == ExecVia::kShell && std::find(kShellSets.begin(), kShellSets.end(), given) != kShellSets.end()) {
      name = standIn(given, vars);
      out.restored.emplace_back(given, name);
    }
    if (envFileCarries(name, value)) {
      out.envFile += name + "=" + value + "\n";
      out.inFile.push_back(name.substr(0, name.find('=')));  // as the client splits the line
      continue;
    }
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos || clientReads(name)) {
      return Fail(Error::valueError("exec env variable " + name + " cannot be passed safely to a docker container"));
    }
    out.passed.push_back(name);
    out.clientEnv.push_back(name + "=" + value);
  }
  return out;
}

Result<ContainerName> ContainerName::Make(std::string_view name) {
  if (name.starts_with('-')) return Fail(Error::plain("invalid container name: " + std::string(name)));
  return ContainerName(std::string(name));
}

std::vector<std::string> DockerInspectArgv(const ContainerName& name) {
  return {"docker", "inspect", "--type", "container", name.str()};
}

std::vector<std::string> DockerPlainExecArgv(const ContainerName& name, const DockerEnv& env,
                                             const std::vector<std::string>& command, std::string_view workdir) {
  std::vector<std::string> argv = {"docker", "exec"};
  if (!workdir.empty()) {
    argv.push_back("--workdir");
    argv.emplace_back(workdir);
  }
  if (!env.envFile.empty()) {
    argv.push_back("--env-file");
    argv.push_back("/dev/fd/3");
  }
  for (const std::string& n : env.passed) {
    argv.push_back("--env");
    argv.push_back(n);
  }
  argv.push_back(name.str());
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> DockerExecArgv(const ContainerName& name, const DockerEnv& env,
                                        const std::vector<std::string>& command, std::string_view workdir,
                                        std::string_view mark) {
  std::vector<std::string> argv = DockerPlainExecArgv(name, env, {}, workdir);
  argv.insert(argv.begin() + 2, "-i");
  std::string script;
  if (!mark.empty()) script.append(": ").append(mark).append("; read -r x || exit 0; ");
  script.append(prologue(env));
  argv.insert(argv.end(), {"sh", "-c", std::move(script), "zelvo-exec"});
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool ShellMissing(int returnCode, std::string_view out, std::string_view err) {
  if ((returnCode != 126 && returnCode != 127) || !err.empty()) return false;
  if (!out.starts_with(kEngineRefusal) || !out.ends_with('\n') || out.size() > kRefusalLimit) return false;
  return out.find('\n') == out.size() - 1 && out.find(kNoShell) != std::string_view::npos;
}

bool MayBeShellMissing(std::string_view out) {
  if (out.size() > kRefusalLimit) return false;
  size_t line = out.find('\n');
  if (line != std::string_view::npos && line != out.size() - 1) return false;
  size_t n = std::min(out.size(), kEngineRefusal.size());
  return out.substr(0, n) == kEngineRefusal.substr(0, n);
}

Result<json::Value> dockerInfo(std::string_view requested) {
  Result<ContainerName> name = ContainerName::Make(requested);
  if (!name) return Fail(name.error());
  Result<ContainerInspection> got = inspectContainer(*name);
  if (!got) return Fail(got.error());
  return std::move(got->description);
}

}  // namespace vizidu::dispatch
