#include "Platform/Runtime/TaskPool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace platform {

TaskPool& TaskPool::shared() {
  static TaskPool* const pool = new TaskPool();
  return *pool;
}

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  taskAvailable_.notify_all();
  // No thread is started once stopping_ is set, so the list no longer changes.
  for (auto& thread : threads_) thread.join();
}

void TaskPool::detached(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every idle thread will take one queued task; start a thread only for a task left over.
    if (!stopping_ && tasks_.size() > idleThreads_ && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads: the task waits for a running one, unless there is none at all.
        if (threads_.empty()) {
          tasks_.pop_back();
          throw;
        }
      }
    }
  }
  taskAvailable_.notify_one();
}

std::size_t TaskPool::threadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t TaskPool::idleThreadCount() const {
  std::lock_guard lock(mutex_);
  return idleThreads_;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idleThreads_;
      taskAvailable_.wait(lock);
      --idleThreads_;
    }
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Swallowed on purpose: nobody awaits the task, and a failing task must not end the thread.
    }
    task = nullptr;  // release what the task captured before going idle
    lock.lock();
  }
}

}  // namespace platform
