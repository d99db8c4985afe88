#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "envsession/spec.h"

namespace vizidu::envsession {

// A session is stored only after its setup succeeded, so every stored
// session is ready.
struct Session {
  envsession::Spec Spec;
  bool Ready = false;
};

// The daemon's environment sessions, in memory only. Thread-safe: one mutex
// serialises every Open, Close and Status and is held while a setup script
// runs, so at most one setup runs at a time and two Opens of one name never
// both run it.
class Manager {
 public:
  // Reuses the session when an identical specification is open; otherwise
  // drops any session of that name, runs the setup, and stores the new one.
  // A failed setup leaves no session under the name. The result holds name,
  // open, ready and runtime (the type), plus setup_stdout / setup_stderr when
  // the setup printed on that stream, and setup_stdout_truncated /
  // setup_stderr_truncated (true) when that stream passed the capture cap.
  Result<json::Value> Open(const Spec& spec);
  // {name, open: false} plus closed: true when a session was removed.
  Result<json::Value> Close(const std::string& name);
  // {name, open, ready} plus runtime for an open session.
  Result<json::Value> Status(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // guarded by mu_
};

}  // namespace vizidu::envsession
