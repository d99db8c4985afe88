#pragma once

#include <cstddef>

namespace vizidu::memory {

// For a daemon whose requests come with buffers of many megabytes: keeps
// freed memory with the process while requests keep coming, so a burst does
// not pay for fresh pages on every request, and gives it back to the system
// once the burst is over. Call once at start, before any thread is made.
void KeepDuringBursts();

// Marks the end of a request; the freed memory goes back after a short
// quiet spell with no further one, and under steady traffic every couple of
// seconds while the allocator holds more than a little. Cheap, thread-safe.
void RequestDone();

// The free memory the allocator keeps in resident pages, roughly: the
// process's resident size less what the allocator has handed out (its heap
// and its own mappings). Rises when freed memory stays with the process,
// falls when a trim gives pages back; what the process holds besides (code,
// stacks) is a near constant in it.
size_t residentFree();

// Whether a trim under steady traffic is worth its walk of the heap: the
// resident free memory has grown by worth bytes over the least it came to
// since the last trim. The allocator's own free count cannot say this: it
// goes on counting chunks whose pages a trim gave back.
class trimGauge {
 public:
  explicit trimGauge(size_t worth) : worth_(worth) {}

  bool worthTrimming(size_t residentFree);
  void trimmed(size_t residentFree) { floor_ = residentFree; }

 private:
  size_t worth_;
  size_t floor_ = 0;  // resident free memory after the last trim, or less since
};

}  // namespace vizidu::memory
