/*
 * Hands a job's configuration from the daemon to its monitor over a socket. SendConfig writes one
 * line of JSON with the descriptors attached to its first byte; ReceiveConfig reads just that
 * line, puts the descriptors into their slots and checks the result. The two sides agree only
 * through the key names and the order of the descriptors, so a change to one needs the same change
 * to the other.
 */
#include "jobs/link.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <span>

#include "base/json.h"
#include "base/unix_socket.h"

namespace vizidu::jobs {
namespace {

// Compared after each append, so a line can pass it by at most one 64 KiB read before it is
// refused.
constexpr size_t kConfigLimit = 64 << 20;

json::Value strings(const std::vector<std::string>& v) {
  json::Value out = json::Value::array();
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// Appends as it goes: on false, out may hold the strings before the bad one, so the caller must
// discard it, as ReceiveConfig does by failing.
bool readStrings(const json::Value& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return false;
  for (const json::Value& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

Result<void> SendConfig(int sock, const MonitorConfig& c, const MonitorFds& fds) {
  json::Value v = {
      {"argv", strings(c.argv)}, {"cwd", c.cwd},           {"dir", c.dir},       {"env", strings(c.env)},
      {"group", c.group},        {"job_id", c.jobId},      {"keep_bytes", c.keepBytes},
  };
  // Optional parts are left out when unset; the reader takes a missing key for none.
  if (c.timeoutNs) v["timeout_ns"] = *c.timeoutNs;
  if (c.user) {
    json::Value groups = json::Value::array();
    for (gid_t g : c.user->groups) groups.push_back(g);
    v["user"] = {{"gid", c.user->gid}, {"groups", std::move(groups)}, {"uid", c.user->uid}};
  }
  if (!c.container.is_null()) v["container"] = c.container;
  Result<std::string> text = json::Encode(v);
  if (!text) return Fail(Error::fromErrno(EINVAL));
  text->push_back('\n');
  // The same order as the slots in ReceiveConfig. The command group comes last, so leaving it off
  // does not shift the others.
  int attached[3] = {fds.listener.get(), fds.dir.get(), fds.commandGroup.get()};
  size_t count = fds.commandGroup ? 3 : 2;
  // The descriptors ride on the first byte; the rest follows as plain data.
  if (SendWithDescriptors(sock, std::string_view(*text).substr(0, 1), std::span(attached, count)) != 1) {
    return Fail(Error::fromErrno(errno));
  }
  return WriteAll(sock, std::string_view(*text).substr(1));
}

Result<MonitorConfig> ReceiveConfig(int sock, MonitorFds& fds) {
  std::string line;
  char buf[65536];
  while (line.empty() || line.back() != '\n') {
    // Read up to the line's end and no further: what the daemon says next
    // is the control loop's to read.
    size_t want = 1;
    // The first pass takes a single byte, and the descriptors with it; later ones peek first. If
    // the peek shows a closing brace, a newline and an R, want is 2 and the R stays in the socket.
    if (!line.empty()) {
      ssize_t seen = RetryEintr([&] { return ::recv(sock, buf, sizeof buf, MSG_PEEK); });
      if (seen <= 0) return Fail(Error::plain("the daemon went away before the job was handed over"));
      const void* nl = memchr(buf, '\n', static_cast<size_t>(seen));
      want = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1 : static_cast<size_t>(seen);
    }
    std::vector<UniqueFd> got;
    ssize_t n = ReceiveWithDescriptors(sock, buf, want, got);
    if (n <= 0) return Fail(Error::plain("the daemon went away before the job was handed over"));
    for (UniqueFd& fd : got) {
      for (UniqueFd* slot : {&fds.listener, &fds.dir, &fds.commandGroup}) {
        if (!*slot) {
          *slot = std::move(fd);
          break;
        }
      }
    }
    line.append(buf, static_cast<size_t>(n));
    if (line.size() > kConfigLimit) return Fail(Error::plain("job configuration too large"));
  }
  json::Value v = json::Value::parse(line, nullptr, false);
  MonitorConfig c;
  // Both arrays must be present even for a container run, though argv may then be empty.
  if (v.is_discarded() || !v.is_object() || !readStrings(v, "argv", c.argv) || !readStrings(v, "env", c.env) ||
      (c.argv.empty() && c.container.is_null()) || !fds.listener || !fds.dir) {
    return Fail(Error::plain("job configuration not understood"));
  }
  c.jobId = v.value("job_id", "");
  c.dir = v.value("dir", "");
  c.cwd = v.value("cwd", "");
  c.group = v.value("group", false);
  c.keepBytes = v.value("keep_bytes", uint64_t{0});
  if (auto t = v.find("timeout_ns"); t != v.end() && t->is_number_integer()) c.timeoutNs = t->get<int64_t>();
  if (auto u = v.find("user"); u != v.end() && u->is_object()) {
    execrunner::RunAs as;
    as.uid = u->value("uid", uid_t{0});
    as.gid = u->value("gid", gid_t{0});
    for (const json::Value& g : u->value("groups", json::Value::array())) {
      if (g.is_number_unsigned()) as.groups.push_back(g.get<gid_t>());
    }
    c.user = std::move(as);
  }
  if (auto t = v.find("container"); t != v.end()) c.container = *t;
  // A missing dir or keep_bytes became empty or 0 above and is refused here; a missing job_id
  // passes.
  if (c.dir.empty() || c.keepBytes == 0) return Fail(Error::plain("job configuration not understood"));
  return c;
}

}  // namespace vizidu::jobs
