/*
 * Both loops mark the calling thread as serving the queue, then take one job at a time and run it
 * guarded, so a throwing job does not end the loop.
 */
#include "Platform/Runtime/RunLoop.hpp"

#include <algorithm>
#include <optional>

#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

RunLoop::RunLoop(DispatchQueue& queue) : queue_(queue) {}

RunLoop& RunLoop::main() {
  static RunLoop* const loop = new RunLoop(DispatchQueue::main());
  return *loop;
}

void RunLoop::run() {
  JobQueue& jobs = *queue_.jobs_;
  const JobQueue::ServingGuard serving(&jobs);
  JobQueue::Job job;
  for (;;) {
    // The main queue is never closed, so this only ever yields jobs.
    if (jobs.take(job, std::nullopt) == JobQueue::TakeResult::job) JobQueue::runGuarded(job);
  }
}

bool RunLoop::runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  JobQueue& jobs = *queue_.jobs_;
  const JobQueue::ServingGuard serving(&jobs);
  JobQueue::Job job;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    // The clock is read after done(), so a condition that already holds returns true even past the
    // deadline.
    if (now >= deadline) return false;
    // With 25 ms left the wait lasts at most 10 ms, with 4 ms left at most 4; a timeout just leads
    // back to done().
    const auto wakeAt = std::min(deadline, now + Constants::doneCheckInterval);
    if (jobs.take(job, wakeAt) == JobQueue::TakeResult::job) JobQueue::runGuarded(job);
  }
}

}  // namespace platform
