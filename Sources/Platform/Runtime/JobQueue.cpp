#include "Platform/Runtime/JobQueue.hpp"

namespace platform {

namespace {
thread_local const JobQueue* servedQueue = nullptr;
}  // namespace

void JobQueue::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(job));
  }
  wakeUp_.notify_one();
}

void JobQueue::pushAt(Clock::time_point due, Job job) {
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(due, nextTimerSequence_++), std::move(job));
  }
  // Any sleeping server recomputes its wake-up time, so waking one is enough.
  wakeUp_.notify_one();
}

JobQueue::TakeResult JobQueue::take(Job& job, std::optional<Clock::time_point> deadline) {
  // Dropped timers die after the lock is released: what they hold may add jobs while it goes.
  decltype(timers_) dropped;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    moveDueTimersLocked(now);
    if (!ready_.empty()) {
      job = std::move(ready_.front());
      ready_.pop_front();
      // Timers may have made several jobs ready at once; let another server have the rest.
      if (!ready_.empty()) wakeUp_.notify_one();
      return TakeResult::job;
    }
    if (closed_) {
      dropped.swap(timers_);
      return TakeResult::closed;
    }
    if (deadline && now >= *deadline) return TakeResult::timedOut;

    std::optional<Clock::time_point> wakeAt = deadline;
    if (!timers_.empty()) {
      const auto firstDue = timers_.begin()->first.first;
      if (!wakeAt || firstDue < *wakeAt) wakeAt = firstDue;
    }
    if (wakeAt) {
      wakeUp_.wait_until(lock, *wakeAt);
    } else {
      wakeUp_.wait(lock);
    }
  }
}

void JobQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wakeUp_.notify_all();
}

void JobQueue::moveDueTimersLocked(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    ready_.push_back(std::move(node.mapped()));
  }
}

const JobQueue* JobQueue::current() noexcept { return servedQueue; }

JobQueue::ServingGuard::ServingGuard(const JobQueue* queue) noexcept : previous_(servedQueue) {
  servedQueue = queue;
}

JobQueue::ServingGuard::~ServingGuard() { servedQueue = previous_; }

void JobQueue::runGuarded(Job& job) noexcept {
  try {
    job();
  } catch (...) {
    // Swallowed on purpose; see the declaration.
  }
  // Destroy what the job captured now, not when the next job is taken.
  job = nullptr;
}

}  // namespace platform
