#include "rpc/audit_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "audit/trail.h"
#include "base/crypto.h"
#include "base/fd.h"

namespace vizidu::rpc {

// What one method touched: members from its params, and from its result
// when it has one (either may be null).
struct AuditedMethod {
  std::string_view name;
  void (*params)(const json::Value& params, audit::Line& line);
  void (*result)(const json::Value& result, audit::Line& line);
};

namespace {

// An activation probe that fails is reported with what it printed, which is
// the output of the environment's own scripts: the trail keeps only the
// daemon's words.
constexpr std::string_view kActivationFailed = "failed to activate execution environment: ";
// An error's message is cut to this, so the error object always fits a member.
constexpr size_t kAuditedMessageBytes = 4096;

const json::Value* stringMember(const json::Value& object, std::string_view name) {
  const json::Value* v = json::Member(object, name);
  return v && v->is_string() ? v : nullptr;
}

const json::Value* objectMember(const json::Value& object, std::string_view name) {
  const json::Value* v = json::Member(object, name);
  return v && v->is_object() ? v : nullptr;
}

void copyString(const json::Value& from, std::string_view name, audit::Line& line) {
  if (const json::Value* v = stringMember(from, name)) line.Set(name, *v);
}

// Where a request runs, as it was asked: the runtime's type and container,
// and the environment selectors. A request without a runtime runs on the
// host; a session must name its own.
void placeAsSent(const json::Value& from, std::string_view runtimeName, std::string_view environmentsName,
                 bool absentIsHost, audit::Line& line) {
  const json::Value* runtime = json::Member(from, runtimeName);
  if (runtime != nullptr && runtime->is_object()) {
    json::Value where = json::Value::object();
    if (const json::Value* type = stringMember(*runtime, "type")) where["type"] = *type;
    if (const json::Value* container = stringMember(*runtime, "container")) where["container"] = *container;
    line.Set("runtime", where);
  } else if (absentIsHost && (runtime == nullptr || runtime->is_null())) {
    line.SetText("runtime", "{\"type\":\"host\"}");
  }
  const json::Value* environments = json::Member(from, environmentsName);
  if (environments == nullptr || !environments->is_array()) return;
  json::Value selectors = json::Value::array();
  for (const json::Value& e : *environments) {
    if (e.is_string()) selectors.push_back(e);
  }
  line.Set("environments", selectors);
}

void addNames(const json::Value* variables, std::set<std::string_view>& names) {
  if (variables == nullptr || !variables->is_object()) return;
  for (const auto& [name, value] : variables->get_ref<const json::Object&>()) names.insert(name);
}

// The names of a run's variables, never their values.
void envNames(const json::Value* a, const json::Value* b, audit::Line& line) {
  std::set<std::string_view> names;
  addNames(a, names);
  addNames(b, names);
  if (names.empty()) return;
  json::Value list = json::Value::array();
  for (std::string_view name : names) list.push_back(name);
  line.Set("env_names", list);
}

// A session's name, and its setup script by length and digest only.
void sessionMembers(const json::Value& session, audit::Line& line) {
  if (const json::Value* name = stringMember(session, "name")) line.Set("session", *name);
  const json::Value* setup = stringMember(session, "setup");
  if (setup == nullptr || setup->get_ref<const std::string&>().empty()) return;
  const std::string& text = setup->get_ref<const std::string&>();
  line.Set("setup_bytes", static_cast<int64_t>(text.size()));
  line.Set("setup_sha256", crypto::Hex(crypto::Sha256(text)));
}

void runParams(const json::Value& p, audit::Line& line) {
  if (const json::Value* command = json::Member(p, "command")) line.Set("command", *command);
  copyString(p, "cwd", line);
  const json::Value* session = objectMember(p, "_env");
  if (session != nullptr) {
    placeAsSent(*session, "runtime", "layers", false, line);
    sessionMembers(*session, line);
  } else {
    placeAsSent(p, "_runtime", "_environments", true, line);
  }
  envNames(json::Member(p, "env"), session ? json::Member(*session, "env") : nullptr, line);
  if (const json::Value* user = json::Member(p, "user"); user && !user->is_null()) line.Set("user", *user);
}

void runResult(const json::Value& r, audit::Line& line) {
  copyString(r, "cwd", line);  // as the run resolved it
  if (const json::Value* code = json::Member(r, "returncode")) line.Set("returncode", *code);
  for (std::string_view flag : {"timed_out", "cancelled"}) {
    if (const json::Value* v = json::Member(r, flag); v && v->is_boolean() && v->get<bool>()) line.SetText(flag, "true");
  }
}

void nodeInfoParams(const json::Value& p, audit::Line& line) {
  placeAsSent(p, "_runtime", "_environments", true, line);
}

void sessionOpenParams(const json::Value& p, audit::Line& line) {
  const json::Value* session = objectMember(p, "_env");
  if (session == nullptr) return;
  sessionMembers(*session, line);
  placeAsSent(*session, "runtime", "layers", false, line);
  envNames(json::Member(*session, "env"), nullptr, line);
}

// env.close and env.status name the session by name, else by _env.
void sessionNameParams(const json::Value& p, audit::Line& line) {
  if (const json::Value* name = stringMember(p, "name"); name && !name->get_ref<const std::string&>().empty()) {
    line.Set("session", *name);
  } else if (const json::Value* session = objectMember(p, "_env")) {
    if (const json::Value* n = stringMember(*session, "name")) line.Set("session", *n);
  }
}

void pathParams(const json::Value& p, audit::Line& line) { copyString(p, "path", line); }

void readParams(const json::Value& p, audit::Line& line) {
  copyString(p, "path", line);
  if (const json::Value* offset = json::Member(p, "offset"); offset && offset->is_number()) line.Set("offset", *offset);
}

// The count of bytes a write carries: its Base64 text's decoded length,
// known without decoding it (and without keeping any of it).
void writeParams(const json::Value& p, audit::Line& line) {
  copyString(p, "write_prefix", line);
  copyString(p, "path", line);
  const json::Value* content = stringMember(p, "content_base64");
  if (content == nullptr) return;
  const std::string& text = content->get_ref<const std::string&>();
  if (text.size() % 4 != 0) return;
  size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  line.Set("bytes", static_cast<int64_t>(text.size() / 4 * 3 - padding));
}

void removeParams(const json::Value& p, audit::Line& line) {
  copyString(p, "write_prefix", line);
  copyString(p, "path", line);
}

void renameParams(const json::Value& p, audit::Line& line) {
  copyString(p, "write_prefix", line);
  copyString(p, "source_path", line);
  copyString(p, "destination_path", line);
}

// What each method touched, by exact name; ping and unknown names touch
// nothing the line does not already say.
constexpr std::array<AuditedMethod, 14> kAudited = {{
    {"ping", nullptr, nullptr},
    {"node.info", nodeInfoParams, nullptr},
    {"env.open", sessionOpenParams, nullptr},
    {"env.close", sessionNameParams, nullptr},
    {"env.status", sessionNameParams, nullptr},
    {"exec", runParams, runResult},
    {"exec.stream", runParams, runResult},
    {"job.start", runParams, runResult},
    {"host.stat", pathParams, nullptr},
    {"host.list", pathParams, nullptr},
    {"host.read", readParams, nullptr},  // the count read comes from the result's text
    {"host.write_atomic", writeParams, nullptr},
    {"host.remove", removeParams, nullptr},
    {"host.rename", renameParams, nullptr},
}};

const AuditedMethod* findAudited(std::string_view name) {
  for (const AuditedMethod& m : kAudited) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// A job's id, wherever a request or its answer names one.
void jobId(const json::Value& from, audit::Line& line) {
  const json::Value* id = json::Member(from, "job_id");
  if (id != nullptr && (id->is_string() || id->is_number())) line.Set("job_id", *id);
}

std::string auditedMessage(std::string message) {
  if (message.starts_with(kActivationFailed)) {
    std::string_view detail = std::string_view(message).substr(kActivationFailed.size());
    int code;
    bool isCode = detail.starts_with("exit code ") &&
                  std::from_chars(detail.data() + 10, detail.data() + detail.size(), code).ptr ==
                      detail.data() + detail.size();
    if (!isCode) {
      message = std::string(kActivationFailed) + "(" + std::to_string(detail.size()) + " bytes of its output left out)";
    }
  }
  if (message.size() > kAuditedMessageBytes) message.resize(kAuditedMessageBytes);
  return message;
}

// The text of a login uid file: the number, or none when it is unset
// ((uid_t)-1: no login behind the process, a daemon or a boot-time service).
std::optional<uint32_t> parseLoginUid(const char* text, ssize_t n) {
  uint32_t uid;
  auto [end, err] = std::from_chars(text, text + n, uid);
  if (err != std::errc() || end == text || uid == 4294967295u) return std::nullopt;
  return uid;
}

// Login uids of peers, for a peer that connects again (a long-lived
// client) mostly without a system call. A value read is trusted for
// kTrusted: the kernel hands process numbers out in turn, so a number comes
// back only after the others up to pid_max have been used, never that soon.
// After that it is read again through the descriptor kept for the process,
// which names the process, not its number: once the process has gone,
// reading fails, and the number is looked up afresh. The least recently used
// entry goes when kKept are held.
class LoginUids {
 public:
  static constexpr size_t kKept = 64;
  static constexpr std::chrono::milliseconds kTrusted{20};

  std::optional<uint32_t> Of(pid_t pid) {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<UniqueFd> fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (Kept* k = find(pid)) {
        if (now - k->read < kTrusted) return k->uid;
        fd = k->fd;
      }
    }
    if (fd == nullptr) {
      char path[64];
      ::snprintf(path, sizeof path, "/proc/%d/loginuid", static_cast<int>(pid));
      fd = std::make_shared<UniqueFd>(::open(path, O_RDONLY | O_CLOEXEC));
      if (!fd->valid()) return std::nullopt;
    }
    char text[16];
    ssize_t n = RetryEintr([&] { return ::pread(fd->get(), text, sizeof text, 0); });
    if (n <= 0) {
      forget(pid);  // the process has gone
      return std::nullopt;
    }
    std::optional<uint32_t> uid = parseLoginUid(text, n);
    keep({pid, uid, now, std::move(fd), 0});
    return uid;
  }

 private:
  struct Kept {
    pid_t pid;
    std::optional<uint32_t> uid;
    std::chrono::steady_clock::time_point read;
    std::shared_ptr<UniqueFd> fd;  // shared with readers, so eviction never closes one in use
    uint64_t used;
  };

  Kept* find(pid_t pid) {  // REQUIRES(mu_)
    for (Kept& k : kept_) {
      if (k.pid == pid) {
        k.used = ++clock_;
        return &k;
      }
    }
    return nullptr;
  }

  void forget(pid_t pid) {
    std::shared_ptr<UniqueFd> gone;  // closed once the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    if (Kept* k = find(pid)) {
      gone = std::move(k->fd);
      *k = std::move(kept_.back());
      kept_.pop_back();
    }
  }

  void keep(Kept fresh) {
    std::shared_ptr<UniqueFd> evicted;  // closed once the lock is released
    std::lock_guard<std::mutex> lock(mu_);
    fresh.used = ++clock_;
    Kept* slot = find(fresh.pid);
    if (slot == nullptr && kept_.size() < kKept) {
      kept_.push_back(std::move(fresh));
      return;
    }
    if (slot == nullptr) {
      slot = &*std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
    }
    evicted = std::move(slot->fd);
    *slot = std::move(fresh);
  }

  std::mutex mu_;
  std::vector<Kept> kept_;  // GUARDED_BY(mu_)
  uint64_t clock_ = 0;      // GUARDED_BY(mu_)
};

}  // namespace

void RecordRefusal(const PeerCredentials& peer, const Arrival& arrived, std::string_view message) {
  audit::Trail* trail = audit::Installed();
  if (trail == nullptr) return;
  RequestAudit refused(peer, arrived);
  refused.Failure({{"message", message}, {"type", "RuntimeError"}});
  refused.Written(true);  // sent at once if at all; a client that is not there reads no line either
  trail->Append(refused.Finish());
}

std::optional<uint32_t> ReadLoginUid(pid_t pid) {
  static LoginUids uids;
  return uids.Of(pid);
}

Arrival Arrival::Now() { return {audit::NowNs(), std::chrono::steady_clock::now()}; }

namespace {

// Writes "name":value at at; returns its end.
char* member(char* at, std::string_view name, uint64_t value) {
  *at++ = '"';
  at = std::copy(name.begin(), name.end(), at);
  *at++ = '"';
  *at++ = ':';
  return std::to_chars(at, at + 20, value).ptr;
}

}  // namespace

RequestAudit::RequestAudit(const PeerCredentials& peer, const Arrival& arrived) : arrived_(arrived) {
  line_.SetText("id", "null");
  line_.SetText("method", "null");
  // A pid of 0: the peer is in a namespace this process cannot see into.
  std::optional<uint32_t> login = peer.pid > 0 ? ReadLoginUid(peer.pid) : std::nullopt;
  char who[96];  // {"gid":G,"loginuid":L,"pid":P,"uid":U}: at most 79 bytes
  char* at = who;
  *at++ = '{';
  at = member(at, "gid", peer.gid);
  if (login) {
    *at++ = ',';
    at = member(at, "loginuid", *login);
  }
  *at++ = ',';
  at = member(at, "pid", static_cast<uint64_t>(peer.pid));
  *at++ = ',';
  at = member(at, "uid", peer.uid);
  *at++ = '}';
  line_.SetText("peer", std::string_view(who, static_cast<size_t>(at - who)));
}

void RequestAudit::Request(const json::Value& id, const json::Value* method, const json::Value& params) {
  line_.Set("id", id);
  if (method == nullptr || !method->is_string()) return;
  line_.Set("method", *method);
  method_ = findAudited(method->get_ref<const std::string&>());
  if (method_ != nullptr && method_->params != nullptr) method_->params(params, line_);
  jobId(params, line_);
}

void RequestAudit::Result(const json::Value& result) {
  if (method_ != nullptr && method_->result != nullptr) method_->result(result, line_);
  jobId(result, line_);
}

void RequestAudit::Failure(const json::Value& error) {
  json::Value kept = json::Value::object();
  if (const json::Value* type = stringMember(error, "type")) kept["type"] = *type;
  if (const json::Value* message = stringMember(error, "message")) kept["message"] = auditedMessage(*message);
  if (const json::Value* number = stringMember(error, "errno")) kept["errno"] = *number;
  line_.Set("error", kept);
}

// A host.read result ends with its counts and its path; its content, Base64
// first in the text, never holds the member's name.
void RequestAudit::ResultTail(std::string_view text) {
  constexpr std::string_view kLength = ",\"length\":";
  size_t at = text.find(kLength);
  if (at == std::string_view::npos) return;
  const char* begin = text.data() + at + kLength.size();
  int64_t length;
  if (std::from_chars(begin, text.data() + text.size(), length).ec == std::errc()) line_.Set("bytes", length);
}

void RequestAudit::Written(bool ok) {
  written_ = ok;
  answered_ = std::chrono::steady_clock::now();
}

audit::Line RequestAudit::Finish() {
  const auto end = answered_.value_or(std::chrono::steady_clock::now());
  line_.Set("duration_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(end - arrived_.at).count());
  line_.Set("time_ns", arrived_.wallNs);
  if (!written_) line_.SetText("answered", "false");
  return std::move(line_);
}

}  // namespace vizidu::rpc
