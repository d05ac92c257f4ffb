/*
 * Wraps each job so that it counts as pending from dispatch until it has run, whether it goes
 * straight to its queue or waits in the held list. Waiters sleep until that count is zero, so a
 * wait during a hold times out if jobs are held.
 */
#include "Platform/Audio/DeliveryTracker.hpp"

#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

void DeliveryTracker::dispatch(DispatchQueue& queue, std::function<void()> job) {
  auto counted = [state = state_, job = std::move(job)] {
    // Runs before the count drops: a job that dispatches another takes pending from 1 to 2, then
    // back to 1, never through zero.
    job();
    {
      const std::lock_guard lock(state->mutex);
      --state->pending;
      ++state->handled;
    }
    state->done.notify_all();
  };
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->pending;
    if (state_->held) {
      state_->heldJobs.emplace_back(&queue, std::move(counted));
      return;
    }
  }
  queue.async(std::move(counted));
}

bool DeliveryTracker::waitUntilDelivered(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->done.wait_for(lock, timeout, [&] { return state_->pending == 0; });
}

void DeliveryTracker::hold() {
  const std::lock_guard lock(state_->mutex);
  state_->held = true;
}

void DeliveryTracker::release() {
  std::vector<std::pair<DispatchQueue*, std::function<void()>>> held;
  {
    const std::lock_guard lock(state_->mutex);
    state_->held = false;
    held.swap(state_->heldJobs);
  }
  for (auto& [queue, job] : held) queue->async(std::move(job));
}

std::uint64_t DeliveryTracker::handled() const {
  const std::lock_guard lock(state_->mutex);
  return state_->handled;
}

}  // namespace platform
