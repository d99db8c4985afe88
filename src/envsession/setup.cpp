/*
 * Runs a session's setup script through sh to its end and turns the result into captured output or
 * one error that names the session.
 */
#include "envsession/setup.h"

#include <stdlib.h>
#include <string.h>

#include "execrunner/envtext.h"
#include "execrunner/runner.h"

namespace vizidu::envsession {
namespace {

std::string signalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  std::string text = descr != nullptr ? descr : "signal " + std::to_string(sig);
  // Lowers the first letter so that the text reads on after the colon: "Killed" becomes "signal:
  // killed".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error causeOf(const execrunner::ExecResult& r) {
  // Tested first, because a shell that never started has no exit status or signal to report.
  if (r.StartFailed) return Error::plain(r.Stderr);
  if (r.ReturnCode == -1) return Error::plain("signal: " + signalText(r.Signal));
  return Error::plain("exit status " + std::to_string(r.ReturnCode));
}

}  // namespace

Result<SetupOutput> runSetup(const Spec& spec) {
  execrunner::ExecOptions o;
  // With -e the shell stops at the first failing command, so an early failure is not hidden by a
  // later success.
  o.Argv = {"sh", "-ec", spec.Setup};
  o.Env = execrunner::MergeEnv(execrunner::DaemonEnv(), spec.Env);
  const char* daemonPath = ::getenv("PATH");
  o.SearchPath = daemonPath != nullptr ? daemonPath : "";
  execrunner::ExecResult r = execrunner::ExecuteBounded(o);
  if (r.ReturnCode != 0) {
    Error cause = causeOf(r);
    return Fail(Error::wrap("env setup failed for " + spec.Name + ": " + cause.text(), cause));
  }
  return SetupOutput{std::move(r.Stdout), std::move(r.Stderr), r.StdoutTruncated, r.StderrTruncated};
}

}  // namespace vizidu::envsession
