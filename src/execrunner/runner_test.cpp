/*
 * Runs real child processes through ExecuteBounded and RunCollect and checks what comes back: exit
 * codes, captured output, truncation, time limits, cancellation and what the child inherits. Small
 * builders turn an argument vector into ExecOptions, while helpers that read /proc tell whether
 * killed processes are really gone. Scripts report their own pids through stdout, stderr or a
 * file, and the tests then follow those pids after the call returns. Some tests change
 * process-wide state around a run, such as signal dispositions, the signal mask or the working
 * directory, and put it back, so the cases must not run in parallel within one process.
 */
#include "execrunner/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/testing.h"
#include "execrunner/head_tail_buffer.h"
#include "execrunner/run_group_testing.h"

namespace vizidu::execrunner {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using vizidu::testing::TempDir;

// Leaves the other options at their defaults, so that a test sets only what it is about.
ExecOptions Options(Argv argv) {
  ExecOptions o;
  o.Argv = std::move(argv);
  return o;
}

// A process is gone once it has vanished or is a zombie waiting for its reaper.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // The read also fails when the process vanishes between the open and the read, so both moments
  // count as gone.
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself hold blanks or ')', so the last ')' is
  // the anchor. In "57 (a) b) Z 1" the state letter sits two characters after it.
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Polls because a descendant of the child cannot be waited for from here. The process is looked at
// before the clock, so one that is already gone passes whatever the limit.
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reading stops at the first token that is not a number, and empty text gives an empty vector.
std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// A file that does not exist yet reads as empty, which lets a caller poll for one that a child is
// still to write.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteScript(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. The text is then on file and no
  // write descriptor is left open, which would make executing the script fail with "text file
  // busy".
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

ExecOptions InDir(Argv argv, std::string dir) {
  ExecOptions o = Options(std::move(argv));
  o.Dir = std::move(dir);
  return o;
}

ExecOptions WithEnv(Argv argv, std::vector<std::string> env) {
  ExecOptions o = Options(std::move(argv));
  o.Env = std::move(env);
  return o;
}

// Every case runs twice: contained by the process group alone, and with a
// control group per run, which must change none of the outcomes.
class ExecuteBoundedTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    // The groups come into being before the test body and go with the fixture, so they outlast the
    // runs made in the body.
    groups_.emplace();
    // A skip in SetUp keeps the test body from running at all, so a host without such groups
    // reports a skip rather than a failure.
    if (!groups_->available()) GTEST_SKIP() << "no cgroup2 groups here";
  }
  std::optional<testing::ScopedRunGroups> groups_;
};
using RunCollectTest = ExecuteBoundedTest;
INSTANTIATE_TEST_SUITE_P(Runs, ExecuteBoundedTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "InGroup" : "ByProcessGroup"; });
// The alias shares the fixture, but gtest instantiates by suite name, so the second name needs its
// own instantiation for its cases to run.
INSTANTIATE_TEST_SUITE_P(Runs, RunCollectTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "InGroup" : "ByProcessGroup"; });

// Separates a program that ran from one that never did. A child that started gives its own status,
// or -1 when a signal ended it; a failed start gives 127, sets StartFailed and puts the reason in
// Stderr. The flag is needed because a program may exit with 127 itself.
TEST_P(ExecuteBoundedTest, Outcomes) {
  TempDir tmp;
  std::string missing = tmp.file("missing");
  std::string plain = tmp.file("plain");
  // Created without an execute bit, so executing it is refused even for root. The same file also
  // serves as the working directory that is not a directory.
  std::ofstream(plain) << "echo not a program\n";
  // The NUL rows build their strings with an explicit length, since a plain literal would end at
  // its first NUL: length 3 keeps the b in "a\0b".
  struct Case {
    std::string name;
    ExecOptions options;
    int code;
    std::string stdoutText;
    std::string stderrText;
    bool startFailed = false;
  } cases[] = {
      {"success", Options({"true"}), 0, "", ""},
      {"exit status", Options({"sh", "-c", "echo out; echo err >&2; exit 3"}), 3, "out\n", "err\n"},
      {"exit 255", Options({"sh", "-c", "exit 255"}), 255, "", ""},
      {"signal", Options({"sh", "-c", "kill -9 $$"}), -1, "", ""},
      {"not on the path", Options({"no-such-program-vz"}), 127, "",
       "exec: \"no-such-program-vz\": executable file not found in $PATH", true},
      {"missing program path", Options({"/nonexistent/prog"}), 127, "",
       "exec /nonexistent/prog: no such file or directory", true},
      {"not executable", Options({plain}), 127, "", "exec " + plain + ": permission denied", true},
      {"missing dir", InDir({"true"}, missing), 127, "", "chdir " + missing + ": no such file or directory", true},
      {"dir is a file", InDir({"true"}, plain), 127, "", "chdir " + plain + ": not a directory", true},
      {"NUL in env", WithEnv({"true"}, {std::string("A=1\0B", 5)}), 127, "",
       "exec: environment entry contains a NUL character", true},
      {"NUL in argument", Options({"echo", std::string("a\0b", 3)}), 127, "",
       "exec: argument contains a NUL character", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecResult r = ExecuteBounded(c.options);
    EXPECT_EQ(r.ReturnCode, c.code);
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Stderr, c.stderrText);
    EXPECT_EQ(r.StartFailed, c.startFailed);
    EXPECT_FALSE(r.TimedOut || r.Cancelled || r.StdoutTruncated || r.StderrTruncated || r.OutputDrainTruncated);
  }
}

TEST_P(ExecuteBoundedTest, SignalIsReported) {
  // $$ is the shell's own pid, so the signal ends the direct child and not something below it.
  ExecResult r = ExecuteBounded(Options({"sh", "-c", "kill -TERM $$"}));
  EXPECT_EQ(r.ReturnCode, -1);
  EXPECT_EQ(r.Signal, SIGTERM);
}

TEST_P(ExecuteBoundedTest, ExpiredDeadlineNeverStarts) {
  TempDir tmp;
  // A program that would not start anyway still reports the spent limit:
  // that is what the caller can act on.
  for (const std::string& program : {std::string("touch"), std::string("no-such-program-here")}) {
    // Zero and negative limits both count as already spent, not as "no limit".
    for (auto limit : {0ns, -5ns}) {
      SCOPED_TRACE(program);
      ExecOptions o = Options({program, tmp.file("started")});
      o.Timeout = limit;
      ExecResult r = ExecuteBounded(o);
      // The code is that of a failed start, 127, and not the 124 of a run that was killed at its
      // deadline.
      EXPECT_EQ(r.ReturnCode, 127);
      EXPECT_EQ(r.Stderr, "context deadline exceeded");
      EXPECT_TRUE(r.StartFailed);
      EXPECT_FALSE(r.TimedOut);
      // touch would have created this file, so its absence shows that the program did not run.
      EXPECT_FALSE(std::filesystem::exists(tmp.file("started")));
    }
  }
}

TEST_P(ExecuteBoundedTest, ProbeIsConsultedOnceRightAfterStart) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    int calls = 0;
    ExecOptions o = Options({"sh", "-c", "echo ran"});
    o.Probe = [&] {
      ++calls;
      return answer;
    };
    ExecResult r = ExecuteBounded(o);
    EXPECT_EQ(calls, 1);
    // A true answer cancels the run. Nothing here waits for the short script, so 130 is expected
    // whether or not it has already finished by then.
    EXPECT_EQ(r.ReturnCode, answer ? 130 : 0);
    EXPECT_EQ(r.Cancelled, answer);
    EXPECT_FALSE(r.TimedOut);
  }
}

TEST_P(ExecuteBoundedTest, CancellationKillsTheGroup) {
  TempDir tmp;
  std::string pidfile = tmp.file("pids");
  // Records the background sleep ($!) and then the shell itself ($$). The last sleep keeps the
  // shell alive, so both pids belong to running processes when the cancellation comes.
  ExecOptions o = Options({"sh", "-c", "sleep 100 & echo $! > " + pidfile + "; echo $$ >> " + pidfile + "; sleep 100"});
  // Waits about three seconds at the least before giving up. Cancelling at once could kill the
  // shell before it has written both pids, and the size check below would then fail.
  o.Probe = [&] {
    // Cancel once the shell has started its children.
    for (int i = 0; i < 3000 && Pids(ReadFile(pidfile)).size() < 2; ++i) std::this_thread::sleep_for(1ms);
    return true;
  };
  ExecResult r = ExecuteBounded(o);
  EXPECT_EQ(r.ReturnCode, 130);
  EXPECT_TRUE(r.Cancelled);
  std::vector<pid_t> pids = Pids(ReadFile(pidfile));
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) EXPECT_TRUE(GoneWithin(p, 10s)) << p;
}

TEST_P(ExecuteBoundedTest, DeadlineKillsTheWholeGroup) {
  // Prints three pids, two sleeps and the shell, and then waits, so that the whole group is still
  // alive when the deadline passes.
  ExecOptions o = Options({"sh", "-c", "sleep 100 & echo $!; sleep 100 & echo $!; echo $$; wait"});
  o.Timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  ExecResult r = ExecuteBounded(o);
  // The bound is far below the 100 seconds of the sleeps, so a call that merely waited for them to
  // end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(r.ReturnCode, 124);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Cancelled);
  std::vector<pid_t> pids = Pids(r.Stdout);
  // The pids come from the captured output, so this also shows that text written before the kill
  // is kept.
  ASSERT_EQ(pids.size(), 3u) << r.Stdout;
  for (pid_t p : pids) EXPECT_TRUE(GoneWithin(p, 10s)) << p;
}

// The callback refuses to return until the leader is dead. Were the deadline enforced only between
// callbacks, the leader would live on for the 30 seconds of the wait and the flag would stay
// false.
TEST_P(ExecuteBoundedTest, DeadlineFiresWhileTheCallbackIsBlocked) {
  // exec keeps the pid, so the number printed by the shell is that of the sleep which the deadline
  // has to kill.
  ExecOptions o = Options({"sh", "-c", "echo $$; exec sleep 100"});
  o.Timeout = 500ms;
  std::atomic<bool> killedWhileBlocked = false;
  o.Callback = [&](std::string_view, std::string_view chunk) {
    if (killedWhileBlocked) return;
    // stoi stops at the newline that echo adds after the pid.
    pid_t leader = std::stoi(std::string(chunk));
    killedWhileBlocked = GoneWithin(leader, 30s);
  };
  ExecResult r = ExecuteBounded(o);
  EXPECT_TRUE(killedWhileBlocked);
  EXPECT_EQ(r.ReturnCode, 124);
  EXPECT_TRUE(r.TimedOut);
}

// The background process inherits the output pipes, so end of file does not come when the leader
// exits. The call must return soon after the leader all the same, with what the leader wrote. The
// holder's pid goes to stderr to keep stdout free for the comparison.
TEST_P(ExecuteBoundedTest, BackgroundDescendantDoesNotHoldTheCall) {
  struct Case {
    std::string name;
    std::string script;
    std::string wantPrefix;
    size_t minBytes;
  } cases[] = {
      {"idle holder", "sleep 100 & echo $! >&2; echo started", "started\n", 8},
      // The leader leaves 60,000 bytes in the pipe as it exits.
      {"buffered at exit", "sleep 100 & echo $! >&2; head -c 60000 /dev/zero", std::string(60000, '\0'), 60000},
      // A holder that keeps writing must not keep the drain going.
      {"writing holder", "yes & echo $! >&2; sleep 0.1", "y\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    ExecResult r = ExecuteBounded(Options({"sh", "-c", c.script}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The holder may outlive the call, so the test ends it itself, before the checks.
    for (pid_t p : Pids(r.Stderr)) ::kill(p, SIGKILL);
    EXPECT_EQ(r.ReturnCode, 0);
    // A lower bound, because how much yes writes before the call returns varies from run to run.
    EXPECT_GE(r.Stdout.size(), c.minBytes);
    EXPECT_TRUE(r.Stdout.starts_with(c.wantPrefix));
  }
}

TEST_P(ExecuteBoundedTest, OutputOfBothStreamsIsCollectedWhole) {
  // Both amounts exceed the usual 64 KiB of a Linux pipe, so the child could not finish unless
  // both pipes were being read while it runs.
  ExecOptions o = Options({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2"});
  std::mutex mu;
  std::string seenOut, seenErr;
  size_t largest = 0;
  o.Callback = [&](std::string_view stream, std::string_view chunk) {
    // The lock lets the two streams be delivered from different threads, since both update the
    // same size counter.
    std::lock_guard<std::mutex> lock(mu);
    largest = std::max(largest, chunk.size());
    (stream == "stdout" ? seenOut : seenErr) += chunk;
  };
  ExecResult r = ExecuteBounded(o);
  EXPECT_EQ(r.ReturnCode, 0);
  EXPECT_EQ(r.Stdout, std::string(300000, 'o'));
  EXPECT_EQ(r.Stderr, std::string(200000, 'e'));
  // The callback's chunks, joined in order of arrival, must give the same bytes as the capture for
  // each stream.
  EXPECT_EQ(seenOut, r.Stdout);
  EXPECT_EQ(seenErr, r.Stderr);
  EXPECT_LE(largest, kChunkSize);
}

// Probes both sides of the limit. Exactly kCaptureLimit bytes are kept whole and not marked; one
// byte more keeps kCaptureLimit bytes and sets the flag of that stream.
TEST_P(ExecuteBoundedTest, CaptureCapIsExact) {
  struct Case {
    size_t bytes;
    bool toStderr;
    bool capture;
  } cases[] = {
      {kCaptureLimit, false, true}, {kCaptureLimit + 1, false, true}, {kCaptureLimit, true, true},
      {kCaptureLimit + 1, true, true}, {3 * kCaptureLimit, false, true}, {kCaptureLimit + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << (c.toStderr ? " stderr" : " stdout") << (c.capture ? "" : " no capture"));
    ExecOptions o = Options({"sh", "-c", "head -c " + std::to_string(c.bytes) + " /dev/zero" + (c.toStderr ? " >&2" : "")});
    o.Capture = c.capture;
    size_t seen = 0;
    o.Callback = [&](std::string_view, std::string_view chunk) { seen += chunk.size(); };
    ExecResult r = ExecuteBounded(o);
    EXPECT_EQ(r.ReturnCode, 0);
    // The callback gets the full count even where the capture is cut or switched off.
    EXPECT_EQ(seen, c.bytes);
    const std::string& kept = c.toStderr ? r.Stderr : r.Stdout;
    bool truncated = c.toStderr ? r.StderrTruncated : r.StdoutTruncated;
    EXPECT_EQ(kept, std::string(c.capture ? std::min(c.bytes, kCaptureLimit) : 0, '\0'));
    // With capture off nothing is kept, yet the flag stays false: it tells of a capture that was
    // cut, not of one that was not asked for.
    EXPECT_EQ(truncated, c.capture && c.bytes > kCaptureLimit);
    EXPECT_TRUE((c.toStderr ? r.Stdout : r.Stderr).empty());
  }
}

TEST_P(ExecuteBoundedTest, LineEndsAreNormalisedInCaptureOnly) {
  // printf itself turns the escapes into bytes, so the child writes five: a, CR, LF, b, CR.
  ExecOptions o = Options({"printf", "a\\r\\nb\\r"});
  std::string raw;
  o.Callback = [&](std::string_view, std::string_view chunk) { raw += chunk; };
  ExecResult r = ExecuteBounded(o);
  EXPECT_EQ(raw, "a\r\nb\r");
  // Only the CR directly before an LF is dropped, and the lone one at the end stays, so five bytes
  // become four.
  EXPECT_EQ(r.Stdout, "a\nb\r");
}

TEST_P(ExecuteBoundedTest, ChildGetsOnlyItsOwnDescriptors) {
  // Deliberately without close-on-exec: the spawner must still keep it out.
  int stray = ::open("/dev/null", O_RDONLY);
  // A number below 3 would mean that this process was started without one of its standard streams,
  // and the listing below could not show a leak.
  ASSERT_GE(stray, 3);
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  // ls runs without a shell between, so /proc/self is ls itself.
  ExecResult r = ExecuteBounded(Options({"ls", "/proc/self/fd"}));
  ::close(stray);
  ::close(pipes[0]);
  ::close(pipes[1]);
  EXPECT_EQ(r.ReturnCode, 0);
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n");  // 3 is ls's own directory handle

  // No input was given, so the child must read from /dev/null and not share the daemon's stdin.
  ExecResult in = ExecuteBounded(Options({"readlink", "/proc/self/fd/0"}));
  EXPECT_EQ(in.Stdout, "/dev/null\n");
}

TEST_P(ExecuteBoundedTest, ChildGetsDefaultSignalsAndItsOwnGroup) {
  struct sigaction old;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal and a blocked signal both survive exec, so the child would inherit them
  // unless the start resets them.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  ExecResult r = ExecuteBounded(Options({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  ExecResult stat = ExecuteBounded(Options({"cat", "/proc/self/stat"}));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // Checked after the old mask and disposition are back, so a failure here leaves nothing behind
  // for later tests.
  EXPECT_EQ(r.Stdout, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // Starts at the state letter, two characters after the last ')'. From "57 (cat) R 9 57 ..." the
  // reads give R, 9 and 57.
  std::istringstream fields(stat.Stdout.substr(stat.Stdout.rfind(')') + 2));
  std::string state;
  pid_t ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  // A group id equal to the process's own pid, the first field, means that it leads its own group.
  EXPECT_EQ(std::to_string(pgrp), stat.Stdout.substr(0, stat.Stdout.find(' ')));
}

TEST_P(ExecuteBoundedTest, DirectoryAndEnvironment) {
  TempDir tmp;
  ExecOptions o = Options({"/usr/bin/env"});
  // The list replaces the environment rather than adding to it: the output holds just these two
  // entries, in this order.
  o.Env = {"A=1", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(ExecuteBounded(o).Stdout, "A=1\nPATH=/usr/bin:/bin\n");
  ExecOptions pwd = Options({"pwd"});
  pwd.Dir = tmp.path();
  EXPECT_EQ(ExecuteBounded(pwd).Stdout, tmp.path() + "\n");
}

// The child takes every id before its working directory or its program, in
// a group of its own or not; what it cannot take, or cannot enter as that
// user, is a failed start that names it.
TEST_P(ExecuteBoundedTest, RunsAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;  // 0700, the daemon's own
  // One script reports the ids, the working directory and the cgroup2 line, which begins with
  // "0::".
  ExecOptions o = Options({"sh", "-c", "grep -E '^(Uid|Gid|Groups):' /proc/self/status; pwd; grep ^0:: /proc/self/cgroup"});
  o.User = RunAs{4321, 4322, {4322, 4400}};
  // The root directory can be entered by the new user, unlike the temporary one that a case below
  // relies on being refused.
  o.Dir = "/";
  ExecResult r = ExecuteBounded(o);
  EXPECT_EQ(r.ReturnCode, 0) << r.Stderr;
  EXPECT_TRUE(r.Stdout.starts_with("Uid:\t4321\t4321\t4321\t4321\nGid:\t4322\t4322\t4322\t4322\nGroups:\t4322 4400 \n/\n"))
      << r.Stdout;
  // The child's control group path holds this name just when the run was placed in a group, so the
  // check holds in both modes.
  EXPECT_EQ(r.Stdout.find("/vizidu-") != std::string::npos, GetParam()) << r.Stdout;
  // The child's ids changed in its own memory, never in the daemon's.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);

  // The first case depends on the ids changing before the directory does, since root could enter
  // it. The second passes 70,000 groups, above the 65,536 that Linux accepts, so setgroups fails.
  struct Case {
    const char* name;
    RunAs user;
    std::string dir;
    std::string stderrText;
  } cases[] = {
      {"a directory the user cannot enter", RunAs{4321, 4321, {}}, tmp.path(),
       "chdir " + tmp.path() + ": permission denied"},
      {"more groups than the kernel takes", RunAs{4321, 4321, std::vector<gid_t>(70000, 4321)}, "/",
       "run as uid 4321: setgroups: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions failing = Options({"true"});
    failing.User = c.user;
    failing.Dir = c.dir;
    ExecResult f = ExecuteBounded(failing);
    EXPECT_EQ(f.ReturnCode, 127);
    EXPECT_TRUE(f.StartFailed);
    EXPECT_EQ(f.Stderr, c.stderrText);
  }
}

// However many such starts overlap, the daemon's memory is dumpable again
// once they are over.
TEST_P(ExecuteBoundedTest, ConcurrentRunsAsAnotherUserLeaveTheDaemonDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  // Eight threads with 20 starts each give 160 starts, many of them overlapping.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ExecOptions o = Options({"true"});
      o.User = RunAs{4321, 4321, {}};
      // Adds 1 for a failed run and 0 for a good one; the sum is checked once the threads are
      // joined.
      for (int i = 0; i < 20; ++i) failed += ExecuteBounded(o).ReturnCode != 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

TEST_P(ExecuteBoundedTest, NamesResolveOnTheChildsPath) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.file("bin"));
  WriteScript(tmp.file("bin/vz-tool"), "echo child path");
  std::filesystem::create_directory(tmp.file("other"));
  WriteScript(tmp.file("other/vz-tool"), "echo search path");
  // A directory normally has execute bits too, so a lookup by mode alone would take it for a
  // program.
  std::filesystem::create_directory(tmp.file("bin/vz-dir"));

  ExecOptions o = Options({"vz-tool"});
  // The relative entry is skipped and the missing directory passed over, so the third entry
  // supplies the tool.
  o.Env = {"PATH=relative:" + tmp.file("missing") + ":" + tmp.file("bin") + ":/usr/bin:/bin"};
  EXPECT_EQ(ExecuteBounded(o).Stdout, "child path\n");
  // SearchPath wins over the PATH in Env, which still names the other copy.
  o.SearchPath = tmp.file("other");
  EXPECT_EQ(ExecuteBounded(o).Stdout, "search path\n");

  ExecOptions dir = Options({"vz-dir"});
  dir.Env = {"PATH=" + tmp.file("bin")};
  EXPECT_EQ(ExecuteBounded(dir).Stderr, "exec: \"vz-dir\": executable file not found in $PATH");

  // A relative entry never resolves, even when the name exists there.
  std::filesystem::path cwd = std::filesystem::current_path();
  // From here "bin" holds vz-tool, so the lookup below would succeed if relative entries counted.
  // The working directory belongs to the whole process and is put back before the check.
  std::filesystem::current_path(tmp.path());
  ExecOptions relative = Options({"vz-tool"});
  relative.Env = {"PATH=.:bin:bin/"};
  ExecResult r = ExecuteBounded(relative);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r.Stderr, "exec: \"vz-tool\": executable file not found in $PATH");
}

TEST_P(RunCollectTest, ChildGetsACleanSlate) {
  // A descriptor without close-on-exec and an ignored SIGPIPE, as in main:
  // neither may reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
  // The script looks at the shell through $$, because /proc/self would show the descriptors and
  // signals of ls or grep. Field 5 of stat is the process group, so "leader" is printed when it
  // equals the shell's pid.
  Result<ProcessOutput> out = RunCollect(
      "/bin/sh", {"sh", "-c",
                  "ls /proc/$$/fd; readlink /proc/$$/fd/0; "
                  "grep '^SigIgn' /proc/$$/status; "
                  "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader"});
  ::signal(SIGPIPE, old);
  ::close(leaked);
  ASSERT_TRUE(out) << out.error().text();
  std::string text = out->Stdout;
  size_t sig = text.find("SigIgn:\t");
  ASSERT_NE(sig, std::string::npos) << text;
  // Only the classic signals count: glibc's spawn keeps its two reserved
  // real-time signals (32, 33) ignored in every child.
  uint64_t ignored = std::stoull(text.substr(sig + 8, 16), nullptr, 16);
  // The mask covers bits 0 to 30, which stand for signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffff, 0u) << text;
  // Cuts the SigIgn line out of the middle: 8 characters of label and tab, 16 hex digits and a
  // newline.
  EXPECT_EQ(text.substr(0, sig) + text.substr(sig + 8 + 17), "0\n1\n2\n/dev/null\nleader\n");
  EXPECT_EQ(out->Stderr, "");
  EXPECT_TRUE(out->Success());
}

TEST_P(RunCollectTest, ReadsBothPipesAndReportsHowTheChildEnded) {
  // The marker's figure means that 1,000,000 - 934,464 = 65,536 bytes of stderr are kept, split
  // between head and tail. Stdout comes back whole at 300,000. Only lengths are compared, so the
  // marker's digits matter by their number and not their value.
  struct Case {
    std::string script;
    int exitCode, signal;
    size_t outSize, errSize;
  } cases[] = {
      // A child that fills the stderr pipe before writing stdout must not stall.
      {"head -c 1000000 /dev/zero >&2; head -c 300000 /dev/zero", 0, 0, 300000,
       2 * HeadTailBuffer::kKeep + std::string("\n[... 934464 bytes left out ...]\n").size()},
      {"echo out; echo err >&2; exit 3", 3, 0, 4, 4},
      {"kill -TERM $$", -1, SIGTERM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<ProcessOutput> out = RunCollect("/bin/sh", {"sh", "-c", c.script});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->ExitCode, c.exitCode);
    EXPECT_EQ(out->Signal, c.signal);
    EXPECT_EQ(out->Stdout.size(), c.outSize);
    EXPECT_EQ(out->Stderr.size(), c.errSize);
  }
}

TEST_P(RunCollectTest, TimeLimitKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds both pipes open: only killing the group ends it.
  Result<ProcessOutput> out =
      RunCollect("/bin/sh", {"sh", "-c", "echo early; sleep 30 & sleep 31"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(out) << out.error().text();
  // Well under the 30 and 31 seconds of the sleeps, so waiting for either of them fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(out->TimedOut);
  EXPECT_EQ(out->Stdout, "early\n");
  // A generous limit that is not reached must leave the flag unset.
  out = RunCollect("/bin/sh", {"sh", "-c", "exit 0"}, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->TimedOut);
}

// Unlike ExecuteBounded, which folds a failed start into its result as 127, RunCollect returns an
// error. The text names the program path, not the argv[0] given beside it.
TEST_P(RunCollectTest, StartFailureIsAPathError) {
  Result<ProcessOutput> out = RunCollect("/nonexistent/prog", {"prog"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().cls(), Error::Class::kPath);
  EXPECT_EQ(out.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
}

}  // namespace
}  // namespace vizidu::execrunner
