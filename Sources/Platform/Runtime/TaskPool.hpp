#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The pool that runs unstructured tasks: work that its launcher never awaits.
//
// Tasks here may block for a long time (a line read that never ends, a capture session that takes
// seconds to start, a loop that sleeps between log lines), so the pool is elastic: a task goes to an
// idle thread when there is one, and otherwise a new thread is started, up to `maxThreads`. Beyond
// that, tasks wait in FIFO order for a thread to come free. Threads, once started, stay for the
// life of the pool.
//
// An exception that escapes a task is swallowed (this layer logs nothing). The shared pool lives for
// the whole process and is never destroyed; a pool made by a test finishes every queued task
// (including tasks they launch on it meanwhile) and joins its threads when it is destroyed, so its
// tasks must come to an end, and it must not be destroyed from one of them.
class TaskPool {
 public:
  struct Constants {
    static constexpr std::size_t defaultMaxThreads = 64;
  };

  static TaskPool& shared();

  explicit TaskPool(std::size_t maxThreads = Constants::defaultMaxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on a thread of the pool and returns at once. Any thread may call it.
  void detached(std::function<void()> task);

  // The number of threads started so far, and of those waiting for a task; for tests.
  std::size_t threadCount() const;
  std::size_t idleThreadCount() const;

 private:
  void work();

  const std::size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable taskAvailable_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idleThreads_ = 0;
  bool stopping_ = false;
};

}  // namespace platform
