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

// Whether a shell can assign a variable of this name.
bool shellName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Names that go to the shell as they are although it could be given them
// under a stand-in: bash cannot assign them (read-only, or arrays of its
// own) but hands them on exactly as it got them, and dash and busybox sh
// leave them alone.
constexpr std::array<std::string_view, 7> kKeptAsGiven = {"UID",         "EUID",        "BASH_ARGC", "BASH_ARGV",
                                                          "BASH_LINENO", "BASH_SOURCE", "PIPESTATUS"};

// Names bash holds read-only once it runs: assigning one ends a bash that
// runs as sh, so they are put back only where the shell lets them be unset
// (every other shell), and under bash the command does not get them.
constexpr std::array<std::string_view, 4> kReadOnlyInBash = {"PPID", "SHELLOPTS", "BASHOPTS", "BASH_VERSINFO"};

// The variables a shell sets as it starts where the engine sets none: the
// command gets them only when the run does.
constexpr std::array<std::string_view, 2> kShellSets = {"PWD", "SHLVL"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The stand-in of every variable the shell is not to see, in the run's
// order, each once: "ZELVO_EXEC_" and the name, lengthened with "_" until it
// is neither a name of the run nor another one's stand-in.
std::map<std::string, std::string> standIns(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::set<std::string> taken;
  for (const auto& v : vars) taken.insert(v.first);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : vars) {
    if (out.contains(name) || !shellName(name) || among(kKeptAsGiven, name)) continue;
    std::string alias = "ZELVO_EXEC_" + name;
    while (taken.contains(alias)) alias += '_';
    taken.insert(alias);
    out.emplace(name, std::move(alias));
  }
  return out;
}

// The watcher: it reads the run's stdin (fd 3 once saved) until it ends,
// then kills every process of the shell's process group (which runc made
// the exec's own) but the shell and itself, round after round until none is
// left alive, since one may fork while it looks. The shell must live on to
// reap the command and the watcher: the container's PID 1 may never reap
// them. It ignores the TERM that ends it after a normal end once it has
// begun, so a command that ends under it does not stop it half-way. Only
// builtins: the run's PATH is not the shell's. Without a readable /proc it
// kills the whole group at once, itself and the shell too.
constexpr std::string_view kWatcher =
    "{ while read -r x; do :; done <&3; trap '' TERM; IFS=' '; read -r m x </proc/self/stat || kill -s KILL 0; "
    "n=0; while [ $n -lt 100 ]; do k=; for d in /proc/[1-9]*; do p=${d#/proc/}; "
    "[ \"$p\" = \"$$\" ] || [ \"$p\" = \"$m\" ] && continue; read -r l <\"$d/stat\" || continue; "
    "set -- ${l##*) }; [ \"$3\" = \"$$\" ] || continue; case $1 in [ZX]) continue;; esac; "
    "kill -s KILL \"$p\"; k=1; done; [ -z \"$k\" ] && break; n=$((n+1)); done; } >/dev/null 4>&- & ";

// Puts a variable back from its stand-in, which goes: r NAME STAND-IN. Where
// a shell gives a name a meaning of its own (bash: RANDOM, SECONDS,
// LINENO...), unsetting it first takes that meaning away; dash cannot
// export an OPTIND it has unset, so a third word, empty, keeps it set.
// Failures (a name the shell will not have) are silent and leave the rest.
constexpr std::string_view kRestore =
    "r() { command eval \"${3-unset -v $1; }$1=\\$$2; export $1\" 2>/dev/null; unset -v \"$2\"; }; ";

std::string restoreVariables(const DockerEnv& env) {
  std::string out;
  if (!env.restored.empty()) out.append(kRestore);
  for (const auto& [name, alias] : env.restored) {
    if (name == "OPTIND") {
      out.append("r OPTIND ").append(alias).append(" ''; ");
    } else if (among(kReadOnlyInBash, name)) {
      out.append("(unset -v ").append(name).append(") 2>/dev/null && r ").append(name).append(" ").append(alias);
      out.append("; unset -v ").append(alias).append("; ");
    } else {
      out.append("r ").append(name).append(" ").append(alias).append("; ");
    }
  }
  std::string unset;
  for (std::string_view name : kShellSets) {
    auto r = std::find_if(env.restored.begin(), env.restored.end(), [&](const auto& p) { return p.first == name; });
    if (r == env.restored.end()) unset.append(" ").append(name);
  }
  if (!unset.empty()) out.append("unset -v").append(unset).append("; ");
  return out;
}

// The shell keeps the watcher's pid as $1 before the command's words. The
// command runs in a subshell, in the foreground (an asynchronous one would
// start with SIGINT and SIGQUIT ignored), where the run's variables are put
// back. A first word starting with "-" runs as a plain command: some
// shells' exec reads it as an option, others take no "--", and no builtin
// has such a name. Once it has ended, the shell ends the watcher (a TERM it
// heeds only while it still waits for the end of input), reaps it and
// exits with the command's status. Nothing here assigns a variable.
std::string prologue(const DockerEnv& env, std::string_view token, std::string_view mark) {
  std::string script;
  if (!token.empty()) script.append("echo ").append(token).append("; ");
  if (!mark.empty()) script.append(": ").append(mark).append("; read -r ZELVO_LINE || exit 0; ");
  script.append("exec 3<&0 </dev/null 4>&2 2>/dev/null; ").append(kWatcher);
  script.append("set -- \"$!\" \"$@\"; ( shift; ").append(restoreVariables(env));
  script.append("case $1 in -*) \"$@\";; *) exec \"$@\";; esac ) 2>&4 3<&- 4>&-; ");
  script.append("set -- \"$1\" \"$?\"; kill \"$1\"; wait \"$1\"; exit \"$2\"");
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
  std::map<std::string, std::string> aliases;
  if (via == ExecVia::kShell) {
    aliases = standIns(vars);
    for (const auto& v : vars) {
      auto a = aliases.find(v.first);
      bool listed = std::any_of(out.restored.begin(), out.restored.end(), [&](const auto& r) { return r.first == v.first; });
      if (a != aliases.end() && !listed) out.restored.emplace_back(a->first, a->second);
    }
  }
  for (const auto& [given, value] : vars) {
    auto a = aliases.find(given);
    const std::string& name = a == aliases.end() ? given : a->second;
    if (envFileCarries(name, value)) {
      out.envFile += name + "=" + value + "\n";
      continue;
    }
    // Refused by the run's own name, so that a run refused one way is refused the other way too.
    if (given.empty() || given.find_first_of(std::string_view("=\0", 2)) != std::string::npos || clientReads(given)) {
      return Fail(Error::valueError("exec env variable " + given + " cannot be passed safely to a docker container"));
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
                                             const std::vector<std::string>& command, std::string_view workdir,
                                             std::string_view user) {
  std::vector<std::string> argv = {"docker", "exec"};
  if (!user.empty()) {
    argv.push_back("--user");
    argv.emplace_back(user);
  }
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
                                        std::string_view startToken, std::string_view mark, std::string_view user) {
  std::vector<std::string> argv = DockerPlainExecArgv(name, env, {}, workdir, user);
  argv.insert(argv.begin() + 2, "-i");
  argv.insert(argv.end(), {"sh", "-c", prologue(env, startToken, mark), "zelvo-exec"});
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
