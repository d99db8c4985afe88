#pragma once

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

}  // namespace vizidu::memory
