#pragma once

// Waiting helpers for the platform tests: every wait is bounded, so a broken queue, pool or clock
// makes a test fail instead of hanging the run.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::testing {

inline constexpr std::chrono::seconds generousWait{10};

// Polls a condition that nothing signals; true once it holds, false when the time-out passes first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = generousWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts events and lets threads wait until enough of them happened.
class EventCounter {
 public:
  void add() {
    // Notified under the lock: a waiter may destroy the counter as soon as it sees the count.
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  bool waitFor(std::size_t atLeast, std::chrono::milliseconds timeout = generousWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= atLeast; });
  }

  bool waitUntil(std::size_t atLeast, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ >= atLeast; });
  }

  std::size_t value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// A gate that is shut until opened once; waiters give up after a time-out.
class Gate {
 public:
  void open() { opened_.add(); }
  bool waitOpen(std::chrono::milliseconds timeout = generousWait) { return opened_.waitFor(1, timeout); }
  bool waitOpenUntil(std::chrono::steady_clock::time_point deadline) { return opened_.waitUntil(1, deadline); }
  bool isOpen() const { return opened_.value() > 0; }

 private:
  EventCounter opened_;
};

}  // namespace platform::testing
