/*
 * Turns a request's user into the ids and variables a host run starts with. readRunUser checks the
 * member and, for a host run, resolves it through lookUpHostUser, which asks the user database by
 * uid or by name and the group database for the groups. The outcome is kept in RunUser::host, and
 * the RunUser methods work from it without another lookup. An empty host marks a run in a
 * container, for which nothing was looked up.
 */
#include "dispatch/run_user.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "execrunner/envtext.h"

namespace vizidu::dispatch {
namespace {

// The variables a login takes from the user's entry.
constexpr std::array<std::string_view, 4> kUserVariables = {"HOME", "USER", "LOGNAME", "SHELL"};

// Larger entries than this are no user database's.
constexpr size_t kMostEntryBytes = 1 << 20;

// A uid written in decimal digits. The largest number is left out: to
// setresuid it means "leave the id as it is", which would run as root.
enum class Numeric { kNo, kUid, kNoUid };
// Only digits count as a number, so "-1" and " 0" give kNo and are then looked up as names.
// Leading zeros are accepted: "000" is uid 0. *uid is written for kUid alone.
Numeric parseUid(std::string_view text, uid_t* uid) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Numeric::kNo;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // With a 32-bit uid_t, 4294967295 is refused by the last test, and 99999999999999999999 already
  // by from_chars, as it overflows 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || n >= static_cast<uid_t>(-1)) return Numeric::kNoUid;
  *uid = static_cast<uid_t>(n);
  return Numeric::kUid;
}

// The errors the reentrant lookups give for "no such entry" besides a null result.
bool notFound(int err) { return err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM; }

// Every group the group database gives name, primary included.
std::vector<gid_t> groupsOf(const char* name, gid_t primary) {
  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name, primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // A failed call leaves the needed count in n; doubling makes the buffer grow even if n came
    // back no larger.
    groups.resize(std::max(static_cast<size_t>(n), groups.size() * 2));
  }
  return {primary};
}

// The strings in pw point into the caller's lookup buffer, so they are copied here while it still
// exists.
HostUser fromEntry(const passwd& pw) {
  HostUser u;
  u.ids = {pw.pw_uid, pw.pw_gid, groupsOf(pw.pw_name, pw.pw_gid)};
  u.hasEntry = true;
  u.name = pw.pw_name;
  u.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  u.shell = pw.pw_shell != nullptr && pw.pw_shell[0] != '\0' ? pw.pw_shell : "/bin/sh";
  return u;
}

}  // namespace

Result<HostUser> lookUpHostUser(std::string_view user) {
  const std::string text(user);
  Error unknown = Error::kinded("KeyError", "unknown user: " + text);
  uid_t uid = 0;
  Numeric numeric = parseUid(user, &uid);
  // No entry has a name that holds a NUL; the lookup would see a shorter one.
  if (numeric == Numeric::kNoUid || text.find('\0') != std::string::npos) return Fail(unknown);
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int err;
  for (;;) {
    err = numeric == Numeric::kUid ? ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)
                                   : ::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes the buffer doubles six times to reach
    // the limit; an ERANGE at that size ends the loop and is reported as a path error.
    if (err != ERANGE || buf.size() >= kMostEntryBytes) break;
    buf.resize(buf.size() * 2);
  }
  if (found != nullptr) return fromEntry(pw);
  if (!notFound(err)) return Fail(Error::path(numeric == Numeric::kUid ? "getpwuid" : "getpwnam", text, err));
  // A name needs an entry to have a uid at all, whereas a number without one still goes on as a
  // bare uid.
  if (numeric == Numeric::kNo) return Fail(unknown);
  HostUser bare;
  bare.ids = {uid, static_cast<gid_t>(uid), {}};
  return bare;
}

std::optional<execrunner::RunAs> RunUser::Switch() const {
  if (!host) return std::nullopt;
  if (::geteuid() != 0) return std::nullopt;  // its own user: readRunUser let nothing else through
  return host->ids;
}

std::string RunUser::CacheKey() const {
  if (!host) return requested;
  // The separator keeps the two parts apart: "alice" with uid 1000 gives "alice", the byte 0x1F,
  // then "1000".
  return requested + '\x1F' + std::to_string(host->ids.uid);
}

std::optional<std::string> RunUser::Home() const {
  if (!host) return std::nullopt;
  return host->home;
}

std::vector<std::string> RunUser::Environment(const std::vector<std::string>& base) const {
  if (!host) return base;
  if (host->hasEntry) {
    return execrunner::MergeEnv(base, {{"HOME", host->home},
                                       {"USER", host->name},
                                       {"LOGNAME", host->name},
                                       {"SHELL", host->shell}});
  }
  std::vector<std::string> env = execrunner::MergeEnv(base);
  // The whole name before "=" is compared, so HOME=/root goes while a variable such as HOMEPAGE
  // stays.
  std::erase_if(env, [](const std::string& entry) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::find(kUserVariables.begin(), kUserVariables.end(), name) != kUserVariables.end();
  });
  return env;
}

Result<std::optional<RunUser>> readRunUser(const json::Value& params, bool onHost) {
  const json::Value* given = json::Member(params, "user");
  if (given == nullptr || given->is_null()) return std::optional<RunUser>();
  if (!given->is_string() || given->get_ref<const std::string&>().empty()) {
    return Fail(Error::valueError("user must be a non-empty string"));
  }
  RunUser user{given->get<std::string>(), std::nullopt};
  // The name belongs to the container's own databases, so one the host does not know is accepted
  // here.
  if (!onHost) return std::optional<RunUser>(std::move(user));
  Result<HostUser> host = lookUpHostUser(user.requested);
  if (!host) return Fail(host.error());
  // Uids are compared, not names, so the daemon's own user may be given either way. The lookup
  // comes first, so an unknown user gets the KeyError even when the daemon is not root.
  if (uid_t own = ::geteuid(); own != 0 && host->ids.uid != own) {
    return Fail(Error::runtimeError("cannot run as " + user.requested + ": the daemon is not root"));
  }
  user.host = std::move(*host);
  return std::optional<RunUser>(std::move(user));
}

}  // namespace vizidu::dispatch
