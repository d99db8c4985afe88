#include "base/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fd.h"

namespace vizidu::memory {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = std::chrono::milliseconds(200);

// Under steady traffic there is never a quiet spell: memory a burst freed
// then goes back this long after the first request that found none held,
// and every so long again while requests keep coming.
constexpr auto kSteady = std::chrono::seconds(2);

// Free memory the allocator holds below which a steady-traffic trim is not
// worth its walk of the heap: about what an idle daemon keeps anyway.
constexpr size_t kWorthTrimming = 1 << 20;

// Past this size a buffer gets its own mapping (the largest threshold the
// allocator takes); below it, freed buffers stay in the heap for reuse. A
// fixed value also stops the allocator from moving the threshold itself.
constexpr int kOwnMappingBytes = 32 << 20;

struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool pending = false;        // GUARDED_BY(mu)
  Clock::time_point since;     // GUARDED_BY(mu): when pending was last set
  Clock::time_point last;      // GUARDED_BY(mu): the latest request's end
  bool running = false;        // GUARDED_BY(mu)
  trimGauge gauge{kWorthTrimming};  // the trimmer's thread only

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return pending; });
      Clock::time_point due;
      while (Clock::now() < (due = std::min(last + kQuiet, since + kSteady))) wake.wait_until(lock, due);
      const bool quiet = Clock::now() >= last + kQuiet;
      pending = false;
      lock.unlock();
      if (quiet || gauge.worthTrimming(residentFree())) {
        (void)::malloc_trim(0);
        gauge.trimmed(residentFree());
      }
      lock.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;  // never destroyed: its thread outlives main
  return *t;
}

// The resident size from /proc/self/statm, in bytes; 0 when it cannot be read.
size_t residentSize() {
  UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[128];
  const ssize_t n = ReadSome(fd.get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end;
  (void)::strtoull(text, &end, 10);  // the whole size
  const unsigned long long pages = ::strtoull(end, nullptr, 10);
  return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

size_t residentFree() {
  const struct mallinfo2 info = ::mallinfo2();
  const size_t used = info.uordblks + info.hblkhd;
  const size_t resident = residentSize();
  return resident > used ? resident - used : 0;
}

bool trimGauge::worthTrimming(size_t residentFree) {
  floor_ = std::min(floor_, residentFree);
  return residentFree - floor_ >= worth_;
}

void KeepDuringBursts() {
  (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  // Freed memory at the top of a heap is given back by RequestDone's trim,
  // not by every free.
  (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // One heap for all threads: a trim gives back only the inside of the
  // per-thread heaps, never their top, where a freed large buffer ends up.
  (void)::mallopt(M_ARENA_MAX, 1);
}

void RequestDone() {
  Trimmer& t = trimmer();
  std::lock_guard<std::mutex> lock(t.mu);
  t.last = Clock::now();
  if (!t.running) {
    try {
      std::thread([&t] { t.loop(); }).detach();
      t.running = true;
    } catch (const std::system_error&) {
      return;  // no thread now: the next request tries again
    }
  }
  if (!t.pending) {
    t.pending = true;
    t.since = t.last;
    t.wake.notify_one();
  }
}

}  // namespace vizidu::memory
