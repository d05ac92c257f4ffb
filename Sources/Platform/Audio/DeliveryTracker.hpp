#pragma once

// Counts the hand-overs of captured buffers to the queues of their consumers (delegate queues,
// stream output queues), so that a test clock can wait until what it delivered has been handled,
// and can hold hand-overs back to have buffers arrive after a stop, deterministically. Every
// stand-in that queues buffers for a consumer hands them over here; a real backend pays one lock
// per buffer for it, as the stand-ins did before.
//
// Every member may be called from any thread. Jobs run on their queue, never under this lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class DispatchQueue;

class DeliveryTracker {
 public:
  // Queues `job` on `queue` (or keeps it while held), counting it until it has run. The queue must
  // outlive the job.
  void dispatch(DispatchQueue& queue, std::function<void()> job);
  // True once every job dispatched so far has run (held ones count as not yet run).
  bool waitUntilDelivered(std::chrono::nanoseconds timeout);
  // While held, jobs are kept from their queues; release hands them on in dispatch order.
  void hold();
  void release();
  // Jobs that have run.
  std::uint64_t handled() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable done;
    std::uint64_t pending = 0;
    std::uint64_t handled = 0;
    bool held = false;
    std::vector<std::pair<DispatchQueue*, std::function<void()>>> heldJobs;
  };
  // Shared with queued jobs, so a job that runs after its tracker is gone still finds its counter.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
