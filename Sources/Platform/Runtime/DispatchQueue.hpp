#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/DispatchQoS.hpp"
#include "Platform/Runtime/JobQueue.hpp"

namespace platform {

class RunLoop;

// A queue of jobs served by threads.
//
// - A queue made with the public constructor is serial: one worker thread of its own runs its jobs
//   one at a time, in the order in which they became ready (async order; asyncAfter jobs when due).
// - global() is concurrent: a small fixed pool of threads serves it, and its jobs may run at the
//   same time as one another.
// - main() has no thread of its own: its jobs wait until RunLoop::main() serves them, which the
//   program does on its main thread for the whole run.
//
// Nothing busy-waits: idle threads sleep on a condition variable until a job arrives or a delayed
// job falls due. An exception that escapes a job is swallowed (this layer logs nothing) and the
// queue goes on with the next job. global() and main() are created on first use and never destroyed.
class DispatchQueue {
 public:
  struct Constants {
    // The global pool is small but never fewer than this many threads, so that a few blocking jobs
    // do not stall it on a small machine.
    static constexpr std::size_t minimumGlobalThreads = 4;
    static constexpr const char* globalLabel = "global.default";
    static constexpr const char* mainLabel = "main";
  };

  explicit DispatchQueue(std::string label, DispatchQoS qos = DispatchQoS::unspecified);
  // Runs every job already made ready (and those they add on the way), drops the asyncAfter jobs
  // that are not yet due, then joins the worker. Destroying a queue from one of its own jobs is
  // allowed: the worker then finishes the remaining jobs on its own and ends.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  static DispatchQueue& global();
  static DispatchQueue& main();

  // Adds a job and returns at once; may be called from any thread, also from the queue's own jobs.
  void async(std::function<void()> job);
  // As async, but the job becomes ready only once `delay` has passed (at once when it is not
  // positive). Jobs with the same due time run in the order in which they were added.
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> job);
  // Runs the job on the queue and returns when it has finished; what the job throws is rethrown
  // here. Called from the queue itself it runs the job at once, inline, instead of deadlocking.
  // Like any synchronous dispatch it deadlocks when two queues wait on each other, and sync on
  // main() waits until the main run loop serves it.
  void sync(const std::function<void()>& job);

  const std::string& label() const;
  DispatchQoS qos() const;
  // True while the calling thread is one of those serving this queue (for main(): the thread that
  // is inside RunLoop::main().run() or runUntil()).
  bool isCurrent() const;

 private:
  friend class RunLoop;

  DispatchQueue(std::string label, DispatchQoS qos, std::size_t threadCount);
  static void serve(const std::shared_ptr<JobQueue>& jobs);

  std::string label_;
  DispatchQoS qos_;
  // Shared with the workers, so that a worker outliving the queue (destroyed from its own job)
  // still has its jobs.
  std::shared_ptr<JobQueue> jobs_;
  std::vector<std::thread> workers_;
};

}  // namespace platform
