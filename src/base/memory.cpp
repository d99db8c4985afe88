#include "base/memory.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vizidu::memory {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = std::chrono::milliseconds(200);

// Past this size a buffer gets its own mapping (the largest threshold the
// allocator takes); below it, freed buffers stay in the heap for reuse. A
// fixed value also stops the allocator from moving the threshold itself.
constexpr int kOwnMappingBytes = 32 << 20;

struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool pending = false;        // GUARDED_BY(mu)
  Clock::time_point last;      // GUARDED_BY(mu)
  bool running = false;        // GUARDED_BY(mu)

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return pending; });
      while (Clock::now() < last + kQuiet) wake.wait_until(lock, last + kQuiet);
      pending = false;
      lock.unlock();
      (void)::malloc_trim(0);
      lock.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;  // never destroyed: its thread outlives main
  return *t;
}

}  // namespace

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
    t.wake.notify_one();
  }
}

}  // namespace vizidu::memory
