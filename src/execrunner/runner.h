#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vizidu::execrunner {

// Most bytes kept of each output stream; the rest is read and dropped.
inline constexpr size_t kCaptureLimit = 4194304;
// Largest chunk handed to an OutputCallback.
inline constexpr size_t kChunkSize = 65536;
// Why a run whose deadline had passed before it started never started.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// Receives raw output as it is read: stream is exactly "stdout" or "stderr",
// chunk is 1 to kChunkSize bytes, valid only during the call. Chunks of one
// stream arrive in order. The callback runs synchronously on the thread that
// called ExecuteBounded, so while it blocks no output is read and a child
// with a full pipe waits; the time limit still fires (another thread kills the
// group). Implementations must tolerate being called for both streams and
// must not throw.
using OutputCallback = std::function<void(std::string_view stream, std::string_view chunk)>;

// Answers whether the requester has gone away. Consulted once, on the
// calling thread, right after the child has started; never stored beyond the
// run. The one definition: the dispatcher's handlers take the same probe.
using CancelProbe = std::function<bool()>;

// How one run ended. Nothing here is an error value: a child that cannot start,
// times out or is cancelled is described by ReturnCode and the flags.
struct ExecResult {
  // Exit status (0-255); -1 for death by a signal; 127 when the child could not
  // start; 124 on time-out; 130 on cancellation; 1 when waiting failed.
  int ReturnCode = 0;
  std::string Stdout;  // captured, at most kCaptureLimit bytes before CRLF -> LF
  std::string Stderr;  // the same; on a failed start, why it failed
  bool StdoutTruncated = false;  // some stdout was dropped at the cap
  bool StderrTruncated = false;
  bool TimedOut = false;
  bool Cancelled = false;
  // Never set: the readers take everything the child wrote before it exited,
  // so no output is cut short after the exit. Kept because every exec result
  // on the wire carries it as output_drain_truncated (always false), and
  // clients read that member.
  bool OutputDrainTruncated = false;

  // Beyond the wire result, for callers that describe the outcome:
  bool StartFailed = false;  // the child never ran; Stderr says why
  int Signal = 0;            // the terminating signal when ReturnCode is -1
};

// A user a child runs as, resolved before the start (the child only makes
// system calls): its supplementary groups, its group and its user id, the
// real, effective and saved ids alike, as runuser sets them.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ExecOptions {
  // Program and arguments; at least one element. A program name without "/"
  // is looked up on SearchPath when given, else on the PATH entry of Env,
  // else on the daemon's own PATH. Relative PATH entries are skipped.
  std::vector<std::string> Argv;
  std::string Dir;               // working directory; empty: the daemon's
  std::vector<std::string> Env;  // KEY=VALUE entries; empty: the daemon's environment
  std::optional<std::chrono::nanoseconds> Timeout;  // none: no time limit
  CancelProbe Probe;        // optional
  OutputCallback Callback;  // optional
  bool Capture = true;      // keep output in Stdout/Stderr
  std::optional<std::string> SearchPath;
  // Standard input is a pipe that the daemon writes nothing to and closes
  // only when the run has ended, instead of /dev/null: a docker client
  // started with -i keeps the run's stdin open inside the container for as
  // long as the client lives, so a watcher there sees the end of input
  // exactly when the client is gone.
  bool HoldInput = false;
  // When set, passed to the child as descriptor 3. Shared, so the options
  // keep it open for as long as any copy of them exists.
  std::shared_ptr<const UniqueFd> Descriptor3;
  // Called on the calling thread once the child has started, with the
  // daemon's end of the input pipe under HoldInput (not owned; closed when
  // the run has ended), else -1.
  std::function<void(int input)> Started;
  // Runs the child as this user, its ids taken in the child before its
  // working directory is entered or anything of the command runs. None: the
  // daemon's own ids.
  std::optional<RunAs> User;
  // While the run goes: a descriptor (not owned) that becomes readable to
  // cancel it, as a probe answering true would (the whole group killed,
  // 130), for a run that can be called off while it runs.
  int CancelFd = -1;
  // The control group to start the child in (a directory descriptor, not
  // owned), instead of a fresh run group: for a process that is not the
  // daemon and so has no run groups of its own. Time-outs and cancellations
  // kill it as they kill a run group.
  int GroupDir = -1;
};

// Output kept as ExecuteBounded keeps it with Capture on: at most
// kCaptureLimit bytes of each stream, the rest dropped and marked, CRLF read
// as LF once handed over. For a caller that passes a run's output through a
// callback of its own before it is kept. Not thread-safe.
class OutputCapture {
 public:
  // stream is "stdout" or "stderr", as an OutputCallback gets it.
  void Take(std::string_view stream, std::string_view chunk);
  // Moves the texts and their truncation marks into r.
  void MoveInto(ExecResult& r);

 private:
  std::string text_[2];
  bool truncated_[2] = {false, false};
};

// Runs one child to its end and reports how it ended.
//
// The child leads a new process group, reads /dev/null, writes to two pipes
// and holds no other descriptor of the daemon; it gets default signal
// dispositions and an empty signal mask. A deadline passed before the start
// (a time limit of zero or less among them) is a failed start (127,
// kDeadlineExceeded) before the program is even looked for; a name the search
// path does not resolve is 127 with `exec: "NAME": executable file not found
// in $PATH`. At the deadline, or when the probe answers true, the whole group
// gets SIGKILL (only while its leader is unreaped, so a reused pid is never
// hit). The call returns once the child has been reaped and the output it left
// in the pipes has been read: a descendant that keeps a pipe open does not
// hold it. Every byte read reaches the callback, whatever the capture cap.
// CRLF becomes LF in the captured texts only.
//
// Thread-safe: any number of runs may proceed at once. When it returns, the
// callback will not be called again.
ExecResult ExecuteBounded(const ExecOptions& options);

// How a collected child ended.
struct ProcessOutput {
  std::string Stdout;  // whole
  std::string Stderr;  // cut as HeadTailBuffer says
  int ExitCode = 0;    // -1 when killed by a signal
  int Signal = 0;      // the terminating signal (SIGKILL after a time-out), else 0
  bool TimedOut = false;  // the time limit ended it; its group was killed

  bool Success() const { return Signal == 0 && ExitCode == 0; }
};

// Runs program (a path, not searched) with argv, the daemon's environment and
// working directory, /dev/null as standard input, default signal
// dispositions, in a new process group, and no time limit; collects both
// outputs until both pipes have closed and the leader has exited. A failed
// start (an argument holding a NUL byte among the causes, EINVAL) is a path
// error "fork/exec PROGRAM: ..."; pipe exhaustion the bare errno.
// Thread-safe.
//
// For callers that need standard output whole, a bounded head and tail of
// standard error and start failures as errors (the docker inspection); the
// start and the run loop are ExecuteBounded's.
//
// With a limit, the whole group is killed when it passes and the result says
// TimedOut (the outputs hold what came before).
Result<ProcessOutput> RunCollect(const std::string& program, const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace vizidu::execrunner
