#include "audit/trail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/testing.h"

namespace vizidu::audit {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Eight threads append while another renames the file away again and again:
// every line is in exactly one of the files, whole, and each file is 0600.
// The writers go on until several renames have come, however fast or slow
// the machine.
TEST(Trail, RotationByRenameUnderConcurrentAppendsLosesAndSplitsNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("trail");
  std::unique_ptr<Trail> trail = Trail::Open(path).value();
  constexpr int kThreads = 8, kLeastLines = 2000, kLeastRenames = 5;
  std::atomic<bool> done = false;
  std::atomic<int> renames = 0;
  std::thread rotator([&] {
    for (int i = 0; !done; ++i) {
      if (::rename(path.c_str(), (path + "." + std::to_string(i)).c_str()) == 0) ++renames;
      std::this_thread::sleep_for(1ms);
    }
  });
  int written[kThreads] = {};
  const auto giveUp = std::chrono::steady_clock::now() + 60s;  // a trail that never reopens fails below
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLeastLines || (renames < kLeastRenames && std::chrono::steady_clock::now() < giveUp);
           ++i, ++written[t]) {
        trail->Append("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}\n");
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  rotator.join();
  trail.reset();  // written out

  std::multiset<std::string> seen;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    struct stat st;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    for (const std::string& l : Lines(entry.path())) seen.insert(l);
  }
  EXPECT_GT(files, 2);
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) total += static_cast<size_t>(written[t]);
  ASSERT_EQ(seen.size(), total);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < written[t]; ++i) {
      ASSERT_EQ(seen.count("{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}"), 1u) << t << " " << i;
    }
  }
}

// Lines that cannot be written are counted and said once per interval, with
// the reason; none of that reaches the caller.
TEST(Trail, LostLinesAreReportedAtMostOncePerInterval) {
  Pipe report = MakePipe().value();
  ASSERT_EQ(::fcntl(report.read.get(), F_SETFL, O_NONBLOCK), 0);
  const std::regex said("vizidu serve: audit trail: ([0-9]+) lines? lost: write /dev/full: no space left on device\n");
  for (auto every : {std::chrono::steady_clock::duration(1h), std::chrono::steady_clock::duration(0s)}) {
    SCOPED_TRACE(every.count());
    {
      std::unique_ptr<Trail> trail = Trail::Open("/dev/full", {.reportFd = report.write.get(), .reportEvery = every}).value();
      for (int i = 0; i < 5; ++i) {
        trail->Append("{}\n");
        std::this_thread::sleep_for(2 * Trail::kGather);
      }
    }  // written out
    const std::string text = Drain(report.read.get());
    int reports = 0, lost = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), said); it != std::sregex_iterator(); ++it) {
      ++reports;
      lost += std::stoi((*it)[1]);
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), reports) << text;  // nothing else
    if (every == 1h) {
      EXPECT_EQ(reports, 1) << text;  // the first loss is said at once, the rest an hour later
    } else {
      EXPECT_GT(reports, 1) << text;
      EXPECT_EQ(lost, 5) << text;
    }
  }
}

// A writer stuck on its file holds up no one: other lines wait in the queue,
// past its limit they are lost and said to be, and once the file takes
// lines again the queued ones follow.
TEST(Trail, AStuckWriterHoldsUpNoAppend) {
  testing::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  Pipe report = MakePipe().value();
  ASSERT_EQ(::fcntl(report.read.get(), F_SETFL, O_NONBLOCK), 0);
  constexpr size_t kLimit = 250000;
  std::unique_ptr<Trail> trail =
      Trail::Open(fifo, {.reportFd = report.write.get(), .reportEvery = 0s, .maxQueuedBytes = kLimit}).value();

  const std::string big(200000, 'x');
  trail->Append(big + "\n");
  const int capacity = ::fcntl(reader.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  for (int waiting = 0;; ++waiting) {  // until the pipe is full and the writer waits
    int queued = 0;
    ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &queued), 0);
    if (queued >= capacity) break;
    ASSERT_LT(waiting, 60000) << "the writer never filled the pipe";
    std::this_thread::sleep_for(1ms);
  }
  // Ten bytes each, until one no longer fits.
  std::string lines, said;
  for (int i = 100000; said.empty(); ++i) {
    ASSERT_LT(i, 200000);
    std::string line = "{\"n\":" + std::to_string(i) + "}\n";
    trail->Append(line);
    said = Drain(report.read.get());
    if (said.empty()) lines += line;
  }
  EXPECT_EQ(said, "vizidu serve: audit trail: 1 line lost: more than 250000 bytes waiting for " + fifo + "\n");
  EXPECT_GE(lines.size(), kLimit - 10);

  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
  std::string got;
  char buf[65536];
  while (got.size() < big.size() + 1 + lines.size()) {
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, big + "\n" + lines);
}

TEST(Trail, OpenFailsWithThePathError) {
  Result<std::unique_ptr<Trail>> trail = Trail::Open("/nonexistent-dir/trail");
  ASSERT_FALSE(trail);
  EXPECT_EQ(trail.error().text(), "open /nonexistent-dir/trail: no such file or directory");
}

}  // namespace
}  // namespace vizidu::audit
