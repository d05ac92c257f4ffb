/*
 * Puts jobs into a shared JobQueue and runs them on worker threads that loop over it until it is
 * closed. The number of workers decides the kind of queue: one makes it serial, several make it
 * concurrent, and none leaves the serving to another thread. Synchronous calls go through the same
 * queue and block on a completion record.
 */
#include "Platform/Runtime/DispatchQueue.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace platform {

DispatchQueue::DispatchQueue(std::string label, DispatchQoS qos) : DispatchQueue(std::move(label), qos, 1) {}

DispatchQueue::DispatchQueue(std::string label, DispatchQoS qos, std::size_t threadCount)
    : label_(std::move(label)), qos_(qos), jobs_(std::make_shared<JobQueue>()) {
  workers_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    // Each worker holds its own share of the jobs and never touches the queue object, which may be
    // gone first.
    workers_.emplace_back([jobs = jobs_] { serve(jobs); });
  }
}

DispatchQueue::~DispatchQueue() {
  // Closing must come before joining, or idle workers would sleep on and join() would never
  // return.
  jobs_->close();
  for (auto& worker : workers_) {
    // A thread cannot join itself, so a worker that is destroying its own queue is detached.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

DispatchQueue& DispatchQueue::global() {
  // With 2 hardware threads this gives 4 workers, with 16 it gives 16; an unknown count, reported
  // as 0, also gives 4.
  static DispatchQueue* const queue = new DispatchQueue(
      Constants::globalLabel, DispatchQoS::defaultQoS,
      std::max<std::size_t>(Constants::minimumGlobalThreads, std::thread::hardware_concurrency()));
  return *queue;
}

DispatchQueue& DispatchQueue::main() {
  static DispatchQueue* const queue = new DispatchQueue(Constants::mainLabel, DispatchQoS::userInteractive, 0);
  return *queue;
}

void DispatchQueue::serve(const std::shared_ptr<JobQueue>& jobs) {
  const JobQueue::ServingGuard serving(jobs.get());
  JobQueue::Job job;
  // Without a deadline take() cannot time out, so the loop ends only when the queue is closed and
  // no ready job is left.
  while (jobs->take(job, std::nullopt) == JobQueue::TakeResult::job) {
    JobQueue::runGuarded(job);
  }
}

void DispatchQueue::async(std::function<void()> job) { jobs_->push(std::move(job)); }

void DispatchQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> job) {
  if (delay <= std::chrono::nanoseconds::zero()) {
    jobs_->push(std::move(job));
    return;
  }
  jobs_->pushAt(JobQueue::Clock::now() + delay, std::move(job));
}

void DispatchQueue::sync(const std::function<void()>& job) {
  if (isCurrent()) {
    job();
    return;
  }
  // Shared with the job, so that neither side outlives what it touches.
  struct Completion {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
  };
  auto completion = std::make_shared<Completion>();
  // Capturing job by reference works because the caller stays blocked below until the job has run.
  jobs_->push([completion, &job] {
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(completion->mutex);
    completion->error = std::move(error);
    completion->done = true;
    completion->finished.notify_one();
  });
  std::unique_lock lock(completion->mutex);
  completion->finished.wait(lock, [&] { return completion->done; });
  if (completion->error) std::rethrow_exception(completion->error);
}

const std::string& DispatchQueue::label() const { return label_; }

DispatchQoS DispatchQueue::qos() const { return qos_; }

bool DispatchQueue::isCurrent() const { return JobQueue::current() == jobs_.get(); }

}  // namespace platform
