#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "execrunner/runner.h"

namespace vizidu::dispatch {

// A user of the host as its user and group databases describe it.
struct HostUser {
  // The uid, the primary group and every group the group database gives the
  // user (the primary one included), as a login of that user gets them.
  execrunner::RunAs ids;
  bool hasEntry = false;  // false: a uid the user database does not know
  std::string name;       // the entry's, when there is one
  std::string home;
  std::string shell;  // the entry's, /bin/sh where it names none
};

// The host's user USER: a name, or a uid in decimal digits (its entry where
// it has one, else that uid with the same number as gid and no supplementary
// groups). Fails with the KeyError "unknown user: USER" for a name without
// an entry and for a number that is no uid; a database that cannot be read
// as the path error of its lookup. Thread-safe (the reentrant lookups).
Result<HostUser> lookUpHostUser(std::string_view user);

// The user a run asks to run as: its `user` member.
struct RunUser {
  std::string requested;         // as given: what docker exec --user gets
  std::optional<HostUser> host;  // host runs only

  // The ids a host run's child takes. None in a container (the engine's to
  // set) and for a daemon that is not root asked for its own user: it runs
  // as itself already and has no right to set groups.
  std::optional<execrunner::RunAs> Switch() const;
  // What keeps this user's activation cache entries apart from everyone
  // else's: what was asked, and on the host the uid it resolved to, so a
  // user made anew under an old name is probed afresh.
  std::string CacheKey() const;
  // The home directory "~" names on the host ("" for a uid without an
  // entry); none in a container, where the daemon knows no home.
  std::optional<std::string> Home() const;
  // base (KEY=VALUE entries) as a host run of this user starts from: HOME,
  // USER, LOGNAME and SHELL from the entry, or none of the four for a uid
  // without one. In a container base is left as it is.
  std::vector<std::string> Environment(const std::vector<std::string>& base) const;
};

// Reads params' `user`: none when it is absent or null. A host run's user is
// looked up on the host and checked against what the daemon may do. Fails
// with the ValueError "user must be a non-empty string", and on the host
// with lookUpHostUser's errors and the RuntimeError "cannot run as USER: the
// daemon is not root" for a daemon that is not root asked for any user but
// its own.
Result<std::optional<RunUser>> readRunUser(const json::Value& params, bool onHost);

}  // namespace vizidu::dispatch
