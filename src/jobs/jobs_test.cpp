#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/testing.h"
#include "jobs/launch.h"
#include "jobs/records.h"
#include "jobs/spool.h"

namespace vizidu::jobs {
namespace {

// A file that cannot be opened reads as the empty string, so a missing one shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(JobEnd, RecordedOnceInPlaceAndATornOverwriteReadsAsNoEnd) {
  JobEnd end;
  end.returncode = -1;
  end.lost = true;
  // Doubles of this size are 256 apart and this number is not a multiple of 256, so passing it
  // through a double would change it.
  end.endedNs = 1797561269798103298;  // past what a double holds exactly
  end.stdoutBytes = 1ull << 40;
  std::string none = EncodeEndBlock(std::nullopt), ended = EncodeEndBlock(end);
  ASSERT_EQ(none.size(), kEndBlock);
  ASSERT_EQ(ended.size(), kEndBlock);
  Result<std::optional<JobEnd>> back = DecodeEndBlock(ended);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(((*back)->returncode), -1);
  EXPECT_TRUE((*back)->lost);
  EXPECT_EQ((*back)->endedNs, end.endedNs);
  EXPECT_EQ((*back)->stdoutBytes, end.stdoutBytes);
  // Two layers: the Result says that the block could be read, the optional inside it whether it
  // holds an end.
  ASSERT_TRUE(DecodeEndBlock(none));
  EXPECT_FALSE(*DecodeEndBlock(none));
  // Every cut of the new block over the old one is the old state or the new.
  for (size_t cut = 0; cut <= kEndBlock; ++cut) {
    SCOPED_TRACE(cut);
    // The first cut bytes are new and the rest old: cut 0 is the old block whole, kEndBlock the
    // new one. No mix may decode as an error.
    Result<std::optional<JobEnd>> torn = DecodeEndBlock(ended.substr(0, cut) + none.substr(cut));
    ASSERT_TRUE(torn);
    if (*torn) {
      EXPECT_EQ((*torn)->endedNs, end.endedNs);
    }
  }
  // Junk of the right length is an error, not a job without an end.
  EXPECT_FALSE(DecodeEndBlock(std::string(kEndBlock, 'x')));
}

TEST(JobRecord, KeepsWhatRanAndRefusesWhatIsDamaged) {
  JobRecord r{"0b9e", {"make"}, {"sh", "-c", "make"}, {{"cwd", nullptr}}, {"TOKEN"}, 1797561269798103298};
  std::string text = EncodeRecord(r);
  Result<JobRecord> back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, r.argv);
  EXPECT_EQ(back->envNames, r.envNames);
  EXPECT_EQ(back->startedNs, r.startedNs);
  // In turn: a record cut short, valid JSON that is not an object, and an object lacking the other
  // fields.
  for (std::string bad : {text.substr(0, text.size() / 2), std::string("[]"), std::string("{\"job_id\":\"x\"}")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeRecord(bad));
  }
}

TEST(Spool, KeepsTheNewestAtAbsoluteOffsets) {
  testing::TempDir tmp;
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const uint64_t keep = 100000, segment = SpoolWriter::SegmentSize(keep);
  std::string all;
  {
    SpoolWriter w(dir.get(), "stdout", keep);
    for (int i = 0; all.size() < 5 * segment; ++i) {
      // Sizes vary from 1 to 70000 (i = 0 gives 1, i = 1 gives 7920, i = 9 gives 1272), so chunks
      // do not line up with segments, and the changing letter exposes a wrong offset.
      std::string chunk(static_cast<size_t>(1 + i * 7919 % 70000), static_cast<char>('a' + i % 26));
      w.Write(chunk);
      all += chunk;
    }
    EXPECT_EQ(w.Total(), all.size());
  }
  // Byte 0 has been dropped by now, so the read answers from the oldest byte still kept and says
  // where that is.
  Result<Piece> first = ReadSpool(dir.get(), "stdout", 0, all.size(), all.size());
  ASSERT_TRUE(first);
  EXPECT_GT(first->offset, 0u);
  EXPECT_EQ(first->data, all.substr(first->offset));
  EXPECT_GE(first->data.size(), keep);
  EXPECT_LE(first->data.size(), keep + segment);
  EXPECT_EQ(first->next, all.size());
  // A read across a segment boundary, and one in the middle.
  uint64_t at = first->offset + segment - 10;
  Result<Piece> across = ReadSpool(dir.get(), "stdout", at, 20, all.size());
  ASSERT_TRUE(across);
  EXPECT_EQ((across->offset), at);
  EXPECT_EQ(across->data, all.substr(at, 20));
  // Dropped at the tail (counted, never written): the read moves on to the total.
  Result<Piece> past = ReadSpool(dir.get(), "stdout", all.size(), 10, all.size() + 500);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->offset, all.size() + 500);
  EXPECT_TRUE(past->data.empty());
  EXPECT_EQ(SpoolEnd(dir.get(), "stdout"), all.size());
  EXPECT_EQ(SpoolEnd(dir.get(), "stderr"), 0u);
}

TEST(MonitorLaunch, UnderSystemdAScopeOfItsOwnThatHandsDescriptor3On) {
  testing::TempDir tmp;
  MonitorLauncher plain{"/usr/bin/vizidu", "job-monitor", ""};
  EXPECT_EQ(MonitorArgv(plain, "id"), (std::vector<std::string>{"/usr/bin/vizidu", "job-monitor"}));
  // systemd-run stands in as a script that notes its arguments and runs
  // what follows "--", as systemd-run --scope does once the scope exists.
  std::string fake = tmp.file("systemd-run");
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << tmp.file("args") << "\n"
      << "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n";
  }
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  std::string monitor = tmp.file("monitor");
  {
    std::ofstream f(monitor);
    f << "echo \"started $0\" >&3\n";
  }
  MonitorLauncher scoped{"/bin/sh", monitor, fake};
  std::vector<std::string> want = {fake,
                                   "--scope",
                                   "--quiet",
                                   "--collect",
                                   "--unit=vizidu-job-0b9e",
                                   "--slice=vizidu-jobs",
                                   "--description=vizidu job 0b9e",
                                   "--property=Delegate=yes",
                                   "--",
                                   "/bin/sh",
                                   monitor};
  EXPECT_EQ(MonitorArgv(scoped, "0b9e"), want);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  Result<StartedMonitor> m = StartMonitor(scoped, "0b9e", theirs.get());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->ownGroup);  // the scope is its group
  // With this copy closed, a child that dies without writing gives end of file below instead of a
  // read that blocks.
  theirs.reset();
  char buf[256];
  ssize_t n = ReadSome(ours.get(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "started " + monitor + "\n");
  int status = 0;
  ASSERT_EQ(::waitpid(m->pid, &status, 0), m->pid);
  std::string args;
  for (size_t i = 1; i < want.size(); ++i) args += want[i] + "\n";
  EXPECT_EQ(slurp(tmp.file("args")), args);
}

}  // namespace
}  // namespace vizidu::jobs
