/*
 * Tests the bounded buffer on its own, then RunCollect with real /bin/sh children, then LookPath
 * on a temporary directory tree. The shell scripts report on their own surroundings or end in a
 * chosen way, and the tests compare the collected text, sizes and status with what that must give.
 * The LookPath test changes PATH for the whole process while it runs.
 */
#include "dispatch/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/testing.h"

namespace vizidu::dispatch {
namespace {

namespace fs = std::filesystem;

// Letters whose order shifts by one every 26 bytes, so a cut in the wrong place shows up: byte 0
// is 'a', byte 1 is 'h', byte 26 is 'b'. The text repeats only after 676 bytes and holds no
// newline.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(HeadTailBuffer, KeepsWholeUpToLimitThenHeadAndTail) {
  constexpr size_t kKeep = HeadTailBuffer::kKeep;
  struct Case {
    size_t size;
    size_t chunk;
  } cases[] = {
      {0, 1},           {100, 7},           {2 * kKeep, 4096},         {2 * kKeep + 1, 2 * kKeep + 1},
      {2 * kKeep + 1, 1}, {5 * kKeep + 13, 1000}, {40 * kKeep, 3 * kKeep + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in chunks of " + std::to_string(c.chunk));
    std::string all = pattern(c.size);
    HeadTailBuffer b;
    // The chunk size must not change the result; substr shortens the last chunk, and size 0 makes
    // no call at all.
    for (size_t i = 0; i < all.size(); i += c.chunk) b.Append(std::string_view(all).substr(i, c.chunk));
    std::string want = all;
    if (c.size > 2 * kKeep) {
      // The pattern has no newline, so the buffer has to add one before the joining line. For a
      // size of 2 * kKeep + 1 that line reports 1 byte.
      want = all.substr(0, kKeep) + "\n[... " + std::to_string(c.size - 2 * kKeep) + " bytes left out ...]\n" +
             all.substr(c.size - kKeep);
    }
    EXPECT_EQ(b.Text(), want);
  }
}

TEST(HeadTailBuffer, JoinLineStartsOnItsOwnLine) {
  HeadTailBuffer b;
  // Fills the head exactly, with the newline as its last byte, so no second newline may be added
  // before the joining line.
  b.Append(std::string(HeadTailBuffer::kKeep - 1, 'x') + "\n");
  b.Append(std::string(HeadTailBuffer::kKeep + 10, 'y'));
  EXPECT_NE(b.Text().find("x\n[... 10 bytes left out ...]\ny"), std::string::npos);
}

TEST(RunCollect, ChildGetsACleanSlate) {
  // A descriptor without close-on-exec and an ignored SIGPIPE, as in main:
  // neither may reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
  // $$ stays the shell's pid inside the commands it runs, so they inspect the shell and not
  // themselves. Field 5 of its stat line is the process group, which equals the pid only in a
  // group leader.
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
  // Bit n - 1 stands for signal n, so the mask covers signals 1 to 31; SIGPIPE, number 13, would
  // show as bit 12.
  EXPECT_EQ(ignored & 0x7fffffff, 0u) << text;
  // Cuts out the SigIgn line: 8 characters of label, 16 hex digits and the newline. What remains
  // shows that just descriptors 0, 1 and 2 are open.
  EXPECT_EQ(text.substr(0, sig) + text.substr(sig + 8 + 17), "0\n1\n2\n/dev/null\nleader\n");
  EXPECT_EQ(out->Stderr, "");
  EXPECT_TRUE(out->Success());
}

TEST(RunCollect, ReadsBothPipesAndReportsHowTheChildEnded) {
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
  // In the first case 1000000 - 65536 = 934464 bytes of standard error are dropped, while all
  // 300000 bytes of standard output must arrive.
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

TEST(RunCollect, TimeLimitKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds both pipes open: only killing the group ends it.
  Result<ProcessOutput> out =
      RunCollect("/bin/sh", {"sh", "-c", "echo early; sleep 30 & sleep 31"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(out) << out.error().text();
  // Well below the 30 seconds of the shorter sleep, so passing means that the group was killed and
  // did not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(out->TimedOut);
  // What was written before the limit is still handed back.
  EXPECT_EQ(out->Stdout, "early\n");
  out = RunCollect("/bin/sh", {"sh", "-c", "exit 0"}, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->TimedOut);
}

TEST(RunCollect, StartFailureIsAPathError) {
  Result<ProcessOutput> out = RunCollect("/nonexistent/prog", {"prog"});
  ASSERT_FALSE(out);
  // The failure has to surface as an error of the start, not as a child with a nonzero exit code.
  EXPECT_EQ(out.error().cls(), Error::Class::kPath);
  EXPECT_EQ(out.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(LookPath, FirstExecutableFileOnPath) {
  vizidu::testing::TempDir tmp;
  fs::path dir = tmp.path();
  auto makeFile = [&](const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  // One candidate for each rule: a file without execute permission, a directory of that name, the
  // wanted file, and a second match that must lose to the first.
  makeFile(dir / "plain/tool", 0644);
  fs::create_directories(dir / "isdir/tool");
  makeFile(dir / "exec/tool", 0755);
  makeFile(dir / "later/tool", 0755);
  const char* saved = ::getenv("PATH");
  // Copied, because setenv may invalidate the text that getenv points to.
  std::string savedPath = saved ? saved : "";

  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {(dir / "plain").string() + ":" + (dir / "isdir").string() + ":" + (dir / "exec").string() + ":" +
           (dir / "later").string(),
       (dir / "exec/tool").string()},
      {(dir / "plain").string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(LookPath("tool"), c.want);
  }
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace vizidu::dispatch
