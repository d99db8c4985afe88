#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/keyed_gate.h"
#include "envsession/spec.h"

namespace vizidu::envsession {

// The daemon's environment sessions, in memory only. Thread-safe. The mutex
// is only ever held for a look at the map, never while a setup runs: an Open
// holds its name at a gate instead, so other names, and Close and Status of
// the same name, go ahead while it runs. Until the setup ends, the session that
// was stored before the Open (if any) stays visible to them; its outcome
// then replaces that session, or removes it on failure, in one step, so no
// one sees a half-made session.
class Manager {
 public:
  // Reuses the session when an identical specification is open; otherwise
  // runs the setup and stores the new session in place of any old one. A
  // failed setup leaves no session under the name. A second Open of a name
  // whose setup is running waits for it and then decides afresh, so two Opens
  // of one name never both run the setup; while it waits it asks gone (its
  // requester's probe) every kGatePoll and, once that says the requester has
  // left, fails at once and runs nothing. The result holds name,
  // open, ready and runtime (the type), plus setup_stdout / setup_stderr when
  // the setup printed on that stream, and setup_stdout_truncated /
  // setup_stderr_truncated (true) when that stream passed the capture cap.
  Result<json::Value> Open(const Spec& spec, const std::function<bool()>& gone = {});
  // {name, open: false} plus closed: true when a session was removed. Never
  // waits for a setup: closing during one removes the session stored before
  // it, and the Open then stores its own.
  Result<json::Value> Close(const std::string& name);
  // {name, open, ready} plus runtime for an open session. Never waits for a
  // setup: during one it reports the session stored before it.
  Result<json::Value> Status(const std::string& name);

 private:
  KeyedGate<std::string> opening_;  // a name is held for the whole of an Open
  std::mutex mu_;
  // A session is stored only once its setup has succeeded, so a stored one
  // is always ready; its specification is all it holds.
  std::map<std::string, Spec> sessions_;  // GUARDED_BY(mu_)
};

}  // namespace vizidu::envsession
