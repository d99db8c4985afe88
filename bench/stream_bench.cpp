// Throughput of `vizidu stream` reading a page-cache-warm 1 GiB file with 16
// READs in flight, next to `cat` of the same file through a pipe read by the
// same client loop. Run pinned to one CPU (see bench/README.md).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd.h"
#include "stream/frame.h"
#include "stream/frame_testing.h"

extern char** environ;

namespace {

using vizidu::UniqueFd;

constexpr off_t kFileBytes = off_t{1} << 30;
constexpr size_t kClientBuffer = 1 << 20;
constexpr int kInFlight = 16;

// $VIZIDU_BENCH_FILE, kept between runs, or a file in a private directory
// made for this run and removed when it ends.
std::string fixturePath() {
  if (const char* p = std::getenv("VIZIDU_BENCH_FILE")) return p;
  static std::string dir;
  char tmpl[] = "/tmp/vizidu-stream-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(dir); });
  return dir + "/1g";
}

std::string binaryPath() {
  if (const char* p = std::getenv("VIZIDU_BIN")) return p;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
  std::string dir(self, static_cast<size_t>(n));
  return dir.substr(0, dir.rfind('/')) + "/../src/main/vizidu";
}

// Creates the 1 GiB file once and reads it through, so it is in the page cache.
const std::string& warmFixture() {
  static const std::string path = [] {
    std::string p = fixturePath();
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || st.st_size != kFileBytes) {
      UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      std::string chunk(1 << 20, '\0');
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
      for (off_t done = 0; done < kFileBytes; done += static_cast<off_t>(chunk.size())) {
        if (!vizidu::WriteAll(fd.get(), chunk)) throw std::runtime_error("write fixture");
      }
    }
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(kClientBuffer);
    while (vizidu::ReadSome(fd.get(), buf.data(), buf.size()) > 0) {
    }
    return p;
  }();
  return path;
}

struct Child {
  pid_t pid = -1;
  UniqueFd in;   // its standard input (write end), when piped
  UniqueFd out;  // its standard output (read end)
};

Child spawn(const std::vector<std::string>& argv, bool pipeStdin) {
  auto out = vizidu::MakePipe().value();
  vizidu::Pipe in;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipeStdin) {
    in = vizidu::MakePipe().value();
    posix_spawn_file_actions_adddup2(&fa, in.read.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out.write.get(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  c.in = std::move(in.write);
  c.out = std::move(out.read);
  return c;
}

void reap(Child& c) {
  c.in.reset();
  c.out.reset();
  int status;
  ::waitpid(c.pid, &status, 0);
}

// The one client loop: reads the pipe in 1 MiB pieces and hands each piece on.
template <class OnBytes>
void drain(int fd, OnBytes onBytes) {
  static std::vector<char> buf(kClientBuffer);
  for (;;) {
    ssize_t n = vizidu::ReadSome(fd, buf.data(), buf.size());
    if (n <= 0) return;
    if (!onBytes(buf.data(), static_cast<size_t>(n))) return;
  }
}

void BM_Cat(benchmark::State& state) {
  const std::string& file = warmFixture();
  for (auto _ : state) {
    Child c = spawn({"cat", file}, false);
    int64_t total = 0;
    drain(c.out.get(), [&](const char*, size_t n) {
      total += static_cast<int64_t>(n);
      return true;
    });
    reap(c);
    if (total != kFileBytes) state.SkipWithError("short cat");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// The same client loop reading the file itself: the page-cache limit.
void BM_Direct(benchmark::State& state) {
  const std::string& file = warmFixture();
  for (auto _ : state) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int64_t total = 0;
    drain(fd.get(), [&](const char*, size_t n) {
      total += static_cast<int64_t>(n);
      return true;
    });
    if (total != kFileBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void sendControl(int fd, uint64_t id, uint8_t op, const vizidu::json::Value& v) {
  if (!vizidu::stream::WriteControl(fd, id, op, v)) throw std::runtime_error("write request");
}

// Splits the answer stream into frames and counts DATA bytes; calls onFrame
// for every whole frame header seen (payload bytes are skipped, not copied).
class FrameCounter {
 public:
  template <class OnFrame>
  void feed(const char* p, size_t n, OnFrame onFrame) {
    while (n > 0) {
      if (skip_ > 0) {
        size_t k = std::min(skip_, n);
        skip_ -= k, p += k, n -= k;
        continue;
      }
      size_t k = std::min(vizidu::stream::kHeaderBytes - have_, n);
      std::copy(p, p + k, header_ + have_);
      have_ += k, p += k, n -= k;
      if (have_ < vizidu::stream::kHeaderBytes) continue;
      have_ = 0;
      uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(header_[i]);
      skip_ = len;
      onFrame(static_cast<uint8_t>(header_[12]), len);
    }
  }

 private:
  char header_[vizidu::stream::kHeaderBytes];
  size_t have_ = 0;
  size_t skip_ = 0;
};

void BM_Stream(benchmark::State& state) {
  const std::string& file = warmFixture();
  const int64_t readSize = state.range(0);
  for (auto _ : state) {
    Child c = spawn({binaryPath(), "stream", "--node", "bench"}, true);
    sendControl(c.in.get(), 1, vizidu::stream::kOpen,
                {{"node", "bench"}, {"environment", "bench"}, {"path", file}});
    int64_t offset = 0, received = 0;
    uint64_t id = 2;
    auto next = [&] {
      if (offset >= kFileBytes) return;
      sendControl(c.in.get(), id++, vizidu::stream::kRead, {{"handle", 1}, {"offset", offset}, {"length", readSize}});
      offset += readSize;
    };
    bool opened = false;
    FrameCounter frames;
    drain(c.out.get(), [&](const char* p, size_t n) {
      frames.feed(p, n, [&](uint8_t op, uint32_t len) {
        if (op == vizidu::stream::kOpenOk && !opened) {
          opened = true;
          for (int i = 0; i < kInFlight; ++i) next();
        } else if (op == vizidu::stream::kData) {
          received += len - static_cast<int64_t>(vizidu::stream::kDataHeaderBytes);
          next();
        } else {
          throw std::runtime_error("unexpected answer opcode " + std::to_string(op));
        }
      });
      return received < kFileBytes;
    });
    reap(c);
    if (received != kFileBytes) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Stream)->Arg(256 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
