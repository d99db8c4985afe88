#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "base/error.h"

namespace vizidu {

// How often a request waiting at a KeyedGate asks whether its client is
// still there: often enough that a gone client's thread ends soon, rarely
// enough that hundreds of waiters cost nothing worth measuring.
inline constexpr std::chrono::milliseconds kGatePoll{200};

// Why Enter gave no pass; nothing is held either way.
enum class GateRefusal {
  kGone,      // the waiter's requester went away before the key was free
  kDeadline,  // the waiter's own deadline passed before the key was free
  kNoMemory,  // the key could not be recorded
};

// The failure a request reports for a refusal: a RuntimeError whose message
// says why the request stopped waiting.
Error GateRefusalError(GateRefusal why);

// One holder at a time per key: the one who runs a slow, shared piece of work
// (a session's setup, an activation probe) holds the key while others with
// the same key wait for it, and other keys go ahead. A waiter asks its probe
// every kGatePoll (never with the gate's lock held) and gives up, holding
// nothing, once the probe says its requester has gone; a waiter whose
// requester is gone never takes the key, so it never starts the work itself.
// A waiter given a deadline gives up, holding nothing, when it passes.
// Thread-safe. Alloc is for the set of held keys; tests use it to make
// allocation fail.
template <typename Key, typename Alloc = std::allocator<Key>>
class KeyedGate {
  using Held = std::set<Key, std::less<Key>, Alloc>;

 public:
  using Probe = std::function<bool()>;  // true once the requester has gone; must not throw
  using Clock = std::chrono::steady_clock;

  KeyedGate() = default;
  explicit KeyedGate(const Alloc& alloc) : held_(alloc) {}
  KeyedGate(const KeyedGate&) = delete;
  KeyedGate& operator=(const KeyedGate&) = delete;

  // The right to a key. Giving it back (destruction) wakes the waiters; a
  // moved-from pass holds nothing. Must not outlive its gate.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), it_(other.it_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave(it_);
    }

   private:
    friend class KeyedGate;
    Pass(KeyedGate* gate, typename Held::iterator it) : gate_(gate), it_(it) {}
    KeyedGate* gate_;
    typename Held::iterator it_;
  };

  // Takes key at once when it is free, whatever the deadline; otherwise waits
  // until its holder gives it back, asking gone (when given) after every
  // wake-up and every kGatePoll, and no longer than until (when given). A
  // failed allocation is a refusal, never an exception.
  std::expected<Pass, GateRefusal> Enter(const Key& key, const Probe& gone = {},
                                         std::optional<Clock::time_point> until = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    bool asked = true;  // nothing to ask before the first wait
    for (;;) {
      if (asked && !held_.contains(key)) {
        try {
          return Pass(this, held_.insert(key).first);
        } catch (const std::bad_alloc&) {
          return std::unexpected(GateRefusal::kNoMemory);
        }
      }
      if (!asked) {
        lock.unlock();
        const bool isGone = gone && gone();
        lock.lock();
        if (isGone) return std::unexpected(GateRefusal::kGone);
        asked = true;
        continue;
      }
      Clock::time_point wake = Clock::now() + kGatePoll;
      if (until) {
        if (Clock::now() >= *until) return std::unexpected(GateRefusal::kDeadline);
        wake = std::min(wake, *until);
      }
      (void)freed_.wait_until(lock, wake);
      asked = false;
    }
  }

  // Whether some pass holds key now (for tests and diagnostics).
  bool IsHeld(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.contains(key);
  }

 private:
  void leave(typename Held::iterator it) noexcept {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.erase(it);
    }
    freed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable freed_;  // signalled whenever a key is given back
  Held held_;                      // GUARDED_BY(mu_)
};

}  // namespace vizidu
