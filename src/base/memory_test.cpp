#include "base/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <memory>
#include <vector>

namespace vizidu::memory {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // a sanitizer's allocator keeps memory its own way
#else
constexpr bool kOwnAllocator = true;
#endif

// Frees a burst of touched buffers, kept off the top of the heap by the last
// of them, which is never freed.
void Burst() {
  std::vector<std::unique_ptr<char[]>> buffers;
  for (int i = 0; i < 64; ++i) {
    buffers.emplace_back(new char[1 << 20]);
    memset(buffers.back().get(), 'x', 1 << 20);
  }
  static std::vector<std::unique_ptr<char[]>> kept;
  kept.push_back(std::move(buffers.back()));
}

// One burst is worth one trim, not one every round after it: the allocator's
// free count stays high after the trim, the resident free memory does not.
TEST(TrimGauge, OneBurstOneTrim) {
  if (!kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator";
  KeepDuringBursts();
  trimGauge gauge(1 << 20);
  (void)::malloc_trim(0);
  gauge.trimmed(residentFree());
  EXPECT_FALSE(gauge.worthTrimming(residentFree()));

  Burst();
  EXPECT_TRUE(gauge.worthTrimming(residentFree()));
  (void)::malloc_trim(0);
  gauge.trimmed(residentFree());
  EXPECT_GE(::mallinfo2().fordblks, size_t{60} << 20);
  EXPECT_FALSE(gauge.worthTrimming(residentFree()));

  Burst();  // the freed pages are back in use, and then free again
  EXPECT_TRUE(gauge.worthTrimming(residentFree()));
}

}  // namespace
}  // namespace vizidu::memory
