#include "base/keyed_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vizidu {
namespace {

using namespace std::chrono_literals;

// Allocates normally until told to fail, then throws as a full heap would.
std::atomic<bool> failAllocations = false;

template <typename T>
struct FailingAllocator {
  using value_type = T;
  FailingAllocator() = default;
  template <typename U>
  FailingAllocator(const FailingAllocator<U>&) {}
  T* allocate(size_t n) {
    if (failAllocations) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const FailingAllocator<U>&) const {
    return true;
  }
};

using Gate = KeyedGate<std::string>;

TEST(KeyedGate, OneHolderPerKeyOtherKeysGoAhead) {
  Gate gate;
  auto a = gate.Enter("a");
  ASSERT_TRUE(a);
  auto b = gate.Enter("b");  // would hang if keys shared one turn
  ASSERT_TRUE(b);
  std::atomic<bool> entered = false;
  auto waiter = std::async(std::launch::async, [&] {
    auto again = gate.Enter("a");
    entered = true;
    return again.has_value();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(entered);
  { auto released = std::move(*a); }
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(gate.IsHeld("a"));  // the waiter's pass went when its work returned
  EXPECT_TRUE(gate.IsHeld("b"));
}

TEST(KeyedGate, AWaiterWhoseRequesterLeftStopsWaitingAndHoldsNothing) {
  Gate gate;
  auto holder = gate.Enter("k");
  ASSERT_TRUE(holder);
  std::atomic<int> asked = 0;
  std::atomic<bool> gone = false;
  auto waiter = std::async(std::launch::async, [&] {
    return gate.Enter("k", [&] {
      ++asked;
      return gone.load();
    });
  });
  std::this_thread::sleep_for(3 * kGatePoll);
  EXPECT_GE(asked.load(), 1);  // it polls while it waits
  gone = true;
  auto result = waiter.get();  // returns within a poll or so; a hang fails the test by time-out
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GateRefusal::kGone);
  EXPECT_TRUE(gate.IsHeld("k"));  // still the holder's
  { auto released = std::move(*holder); }
  EXPECT_FALSE(gate.IsHeld("k"));
  EXPECT_EQ(GateRefusalError(GateRefusal::kGone).kind(), "RuntimeError");
}

TEST(KeyedGate, AGoneRequesterNeverTakesAFreedKey) {
  Gate gate;
  auto holder = gate.Enter("k");
  ASSERT_TRUE(holder);
  // The requester goes exactly when the key is given back.
  std::atomic<int> asked = 0;
  auto waiter = std::async(std::launch::async, [&] {
    return gate.Enter("k", [&] {
      ++asked;
      return !gate.IsHeld("k");
    });
  });
  while (asked == 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // well inside the waiter's next wait
  { auto released = std::move(*holder); }
  auto result = waiter.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GateRefusal::kGone);
  EXPECT_FALSE(gate.IsHeld("k"));
  // A free key is taken without asking: there was no wait to give up.
  EXPECT_TRUE(gate.Enter("k", [] { return true; }));
}

TEST(KeyedGate, AWaiterStopsAtItsDeadlineAndHoldsNothing) {
  using Clock = Gate::Clock;
  Gate gate;
  auto holder = gate.Enter("k");
  ASSERT_TRUE(holder);
  // Passed already: refused without a wait.
  Clock::time_point start = Clock::now();
  auto late = gate.Enter("k", {}, start - 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), GateRefusal::kDeadline);
  EXPECT_LT(Clock::now() - start, kGatePoll);
  // Ahead: it waits, still asking after its requester, until the deadline,
  // though the holder never leaves.
  std::atomic<int> asked = 0;
  auto stays = [&] {
    ++asked;
    return false;
  };
  Clock::time_point until = Clock::now() + 2 * kGatePoll + 50ms;
  auto refused = gate.Enter("k", stays, until);
  Clock::time_point ended = Clock::now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GateRefusal::kDeadline);
  EXPECT_GE(ended, until);
  EXPECT_LT(ended - until, 2s);  // generous: the machine may be busy
  EXPECT_GE(asked.load(), 2);
  EXPECT_TRUE(gate.IsHeld("k"));  // still the holder's
  EXPECT_EQ(GateRefusalError(GateRefusal::kDeadline).kind(), "RuntimeError");
  // A key given back before the deadline is taken; a free one whatever the deadline.
  auto waiter = std::async(std::launch::async, [&] { return gate.Enter("k", {}, Clock::now() + 60s).has_value(); });
  std::this_thread::sleep_for(50ms);
  { auto released = std::move(*holder); }
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(gate.Enter("k", {}, Clock::now() - 1s));
}

TEST(KeyedGate, AFailedAllocationClaimsNothingAndThrowsNothing) {
  KeyedGate<std::string, FailingAllocator<std::string>> gate;
  failAllocations = true;
  auto refused = gate.Enter("k");
  failAllocations = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GateRefusal::kNoMemory);
  EXPECT_FALSE(gate.IsHeld("k"));
  EXPECT_EQ(GateRefusalError(GateRefusal::kNoMemory).text(), "daemon could not take the request: out of memory");
  auto taken = gate.Enter("k");  // nothing was left claimed, so this does not wait
  EXPECT_TRUE(taken);
}

TEST(KeyedGate, AHolderLeavingByExceptionGivesTheKeyBack) {
  Gate gate;
  EXPECT_THROW(
      {
        auto pass = gate.Enter("k");
        if (pass) throw std::runtime_error("work failed");
      },
      std::runtime_error);
  EXPECT_FALSE(gate.IsHeld("k"));
}

TEST(KeyedGate, HoldersOfOneKeyNeverOverlap) {
  Gate gate;
  std::atomic<int> inside[3] = {0, 0, 0};
  std::atomic<bool> overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int k = (t + i) % 3;
        auto pass = gate.Enter(std::to_string(k));
        ASSERT_TRUE(pass);
        if (++inside[k] != 1) overlapped = true;
        std::this_thread::yield();
        --inside[k];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace vizidu
