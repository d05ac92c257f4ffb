#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// The job store behind every dispatch queue: a FIFO of ready jobs plus jobs that become ready at a
// time point. Whoever serves the queue (a worker thread, a pool of them, or the main run loop)
// calls take(); timers become ready inside take(), so no timer thread is needed. All waiting is on a
// condition variable: an idle server sleeps until a job arrives or the earliest timer is due.
class JobQueue {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  enum class TakeResult { job, closed, timedOut };

  void push(Job job);
  // Jobs due at the same time become ready in the order in which they were pushed.
  void pushAt(Clock::time_point due, Job job);

  // Waits for the next ready job and moves it into `job`. Returns `closed` once close() was called
  // and no ready job is left (timers not yet due are then dropped), and `timedOut` when `deadline`
  // passes first.
  TakeResult take(Job& job, std::optional<Clock::time_point> deadline);

  // Wakes every server; the ready jobs are still handed out, also those pushed while they run.
  void close();

  // The queue whose jobs the calling thread is serving, if any.
  static const JobQueue* current() noexcept;

  // Marks the calling thread as serving `queue` for the lifetime of the guard.
  class ServingGuard {
   public:
    explicit ServingGuard(const JobQueue* queue) noexcept;
    ~ServingGuard();
    ServingGuard(const ServingGuard&) = delete;
    ServingGuard& operator=(const ServingGuard&) = delete;

   private:
    const JobQueue* previous_;
  };

  // Runs one job, swallowing whatever it throws: a failing job must not take its server down, and
  // this layer has nobody to report to.
  static void runGuarded(Job& job) noexcept;

 private:
  void moveDueTimersLocked(Clock::time_point now);

  std::mutex mutex_;
  std::condition_variable wakeUp_;
  std::deque<Job> ready_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Job> timers_;
  std::uint64_t nextTimerSequence_ = 0;
  bool closed_ = false;
};

}  // namespace platform
