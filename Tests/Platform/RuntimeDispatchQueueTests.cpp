/*
 * Checks the order, threads and lifetime of jobs on serial queues, the global queue and the main
 * queue. Serial queues run jobs on a thread of their own, the global queue runs several at once,
 * and main-queue jobs wait until RunLoop::main() is run. Tests hand results from jobs to the test
 * thread through gates, counters and atomics, or through plain variables that are read after an
 * empty sync() has passed behind the jobs. Since jobs capture locals by reference, those locals
 * have to outlive the queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/Dispatch.hpp"
#include "Platform/Runtime/RunLoop.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::EventCounter;
using testing::Gate;

TEST(DispatchQueueTest, SerialQueueRunsJobsOneAtATimeInOrderOnOneThread) {
  constexpr int jobCount = 2000;
  std::vector<int> order;  // unguarded on purpose: only a truly serial queue keeps it race-free
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  EventCounter done;
  // Queues are declared after what their jobs use: their destruction still runs those jobs.
  DispatchQueue queue("SerialOrder", DispatchQoS::userInitiated);
  EXPECT_EQ(queue.label(), "SerialOrder");
  EXPECT_EQ(queue.qos(), DispatchQoS::userInitiated);
  for (int i = 0; i < jobCount; ++i) {
    queue.async([&, i] {
      // A count above 1 means that a second job began before the first had finished.
      if (++running > 1) ++overlaps;
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      // Counted together with the overlaps, so the single check for zero below covers both.
      if (!queue.isCurrent()) ++overlaps;
      --running;
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(jobCount));
  queue.sync([] {});  // orders the reads below after the last job

  EXPECT_EQ(overlaps, 0);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(jobCount));
  // With the size checked first, a sorted list can only be 0 to 1999 in submission order.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(DispatchQueueTest, SyncRunsOnTheQueueAndWaits) {
  DispatchQueue queue("Sync");
  std::thread::id ranOn;
  bool wasCurrent = false;
  queue.sync([&] {
    std::this_thread::sleep_for(20ms);  // sync must wait for this, not just for the hand-over
    ranOn = std::this_thread::get_id();
    wasCurrent = queue.isCurrent();
  });
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);

  // An exception from a sync job reaches the caller; one from an async job is swallowed, as a
  // later test shows.
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("job failed"); }), std::runtime_error);
}

TEST(DispatchQueueTest, SyncFromTheQueueItselfRunsInline) {
  Gate finished;
  std::vector<std::string> steps;
  DispatchQueue queue("SyncInline");
  queue.async([&] {
    steps.push_back("outer begins");
    // Queuing this job and waiting for it would block the queue's only thread on work behind
    // itself. Run in place, "inner" lands between the two outer steps.
    queue.sync([&] { steps.push_back("inner"); });
    steps.push_back("outer ends");
    finished.open();
  });
  ASSERT_TRUE(finished.waitOpen()) << "sync on its own queue deadlocked";
  queue.sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST(DispatchQueueTest, ThrowingJobDoesNotStopTheQueue) {
  std::atomic<bool> laterJobRan{false};
  DispatchQueue queue("Throwing");
  queue.async([] { throw std::runtime_error("swallowed"); });
  // An int is no std::exception, so a handler for that type alone would let it escape and end the
  // program.
  queue.async([] { throw 42; });
  queue.async([&] { laterJobRan = true; });
  queue.sync([] {});
  EXPECT_TRUE(laterJobRan);
}

TEST(DispatchQueueTest, AsyncAfterRunsByDueTimeThenSubmissionOrder) {
  std::vector<std::string> order;
  EventCounter done;
  // Slot 0 is for the 10 ms job, slot 1 for the 60 ms job.
  std::vector<std::chrono::nanoseconds> elapsed(2);
  DispatchQueue queue("Timers");
  const auto start = std::chrono::steady_clock::now();
  auto record = [&](std::string name) {
    // Copies the name, because the parameter is gone once record() has returned, long before the
    // job runs.
    return [&, name] {
      order.push_back(name);
      done.add();
    };
  };
  queue.asyncAfter(60ms, [&] {
    elapsed[1] = std::chrono::steady_clock::now() - start;
    order.push_back("60 ms");
    done.add();
  });
  queue.asyncAfter(30ms, record("30 ms, first"));
  // A negative delay is already due on submission, so this job comes before "async", which is
  // submitted after it.
  queue.asyncAfter(-5ms, record("already due"));
  queue.asyncAfter(30ms, record("30 ms, second"));
  queue.async(record("async"));
  queue.asyncAfter(10ms, [&] {
    elapsed[0] = std::chrono::steady_clock::now() - start;
    order.push_back("10 ms");
    done.add();
  });

  ASSERT_TRUE(done.waitFor(6));
  queue.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"already due", "async", "10 ms", "30 ms, first", "30 ms, second",
                                             "60 ms"}));
  // A delayed job never runs early.
  EXPECT_GE(elapsed[0], 10ms);
  EXPECT_GE(elapsed[1], 60ms);
}

TEST(DispatchQueueTest, DestructionRunsReadyJobsAndDropsTimersNotYetDue) {
  std::atomic<int> ran{0};
  std::atomic<bool> farTimerRan{false};
  auto queue = std::make_unique<DispatchQueue>("Draining");
  queue->async([] { std::this_thread::sleep_for(20ms); });  // the rest is still queued at destruction
  for (int i = 0; i < 100; ++i) {
    // Takes the raw pointer, because reset() clears the unique_ptr before it deletes the queue,
    // and these jobs still run during that deletion.
    queue->async([&, queue = queue.get()] {
      ++ran;
      // Work added while draining is not lost either.
      if (ran == 100) queue->async([&] { ++ran; });
    });
  }
  queue->asyncAfter(std::chrono::hours(1), [&] { farTimerRan = true; });
  const auto before = std::chrono::steady_clock::now();
  // Blocks until the ready jobs have run, so the results can be read without a further sync.
  queue.reset();
  // 100 queued jobs, plus the one that the hundredth adds during the drain.
  EXPECT_EQ(ran, 101);
  EXPECT_FALSE(farTimerRan);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "waited for a timer that was not due";
}

TEST(DispatchQueueTest, QueueMayBeDestroyedFromItsOwnJob) {
  auto queue = std::make_unique<DispatchQueue>("SelfDestroying");
  Gate bothQueued;
  Gate laterJobRan;
  queue->async([&] {
    // Holds the job back until the second one is queued, so the queue is destroyed with work
    // pending. It also keeps reset() from racing with the other thread's last use of the pointer.
    ASSERT_TRUE(bothQueued.waitOpen());
    // Runs the destructor on the queue's own thread, which cannot wait for itself to finish.
    queue.reset();
  });
  queue->async([&] { laterJobRan.open(); });
  bothQueued.open();
  EXPECT_TRUE(laterJobRan.waitOpen());
}

TEST(DispatchQueueTest, GlobalQueueRunsJobsConcurrently) {
  // Each job waits until all of them have started; a queue that ran them one by one would time out.
  constexpr std::size_t jobCount = DispatchQueue::Constants::minimumGlobalThreads;
  DispatchQueue& global = DispatchQueue::global();
  EXPECT_EQ(&global, &DispatchQueue::global());
  EventCounter started;
  EventCounter allMet;
  std::atomic<int> notCurrent{0};
  for (std::size_t i = 0; i < jobCount; ++i) {
    global.async([&] {
      if (!global.isCurrent()) ++notCurrent;
      started.add();
      // Blocks one worker per job, so the count is reached only if all the jobs are under way
      // together.
      if (started.waitFor(jobCount)) allMet.add();
    });
  }
  EXPECT_TRUE(allMet.waitFor(jobCount));
  EXPECT_EQ(notCurrent, 0);
  EXPECT_FALSE(global.isCurrent());
}

TEST(DispatchQueueTest, MainQueueRunsOnlyWhileTheRunLoopServesIt) {
  DispatchQueue& mainQueue = DispatchQueue::main();
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  bool wasCurrent = false;
  std::thread poster([&] {
    mainQueue.async([&] {
      ranOn = std::this_thread::get_id();
      wasCurrent = mainQueue.isCurrent();
      ran = true;
    });
  });
  poster.join();
  // Leaves time for a wrongly served job to show itself; the join has already made sure that it is
  // queued.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ran) << "a main-queue job ran without the run loop";

  // Serves the main queue on the calling thread until the condition holds or the deadline passes,
  // and returns whether it held.
  const bool finished = RunLoop::main().runUntil(std::chrono::steady_clock::now() + testing::generousWait,
                                                  [&] { return ran.load(); });
  EXPECT_TRUE(finished);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(wasCurrent);
  EXPECT_FALSE(mainQueue.isCurrent());
}

TEST(DispatchQueueTest, RunUntilGivesUpAtItsDeadline) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunLoop::main().runUntil(start + 50ms, [] { return false; }));
  // Only the lower bound is checked, since a busy machine may return later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(DispatchQueueTest, RunUntilNoticesAConditionSetElsewhere) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;  // no job on the main queue tells the loop about this
  });
  // The loop has to look at the condition again by itself, not just after running a job.
  EXPECT_TRUE(RunLoop::main().runUntil(std::chrono::steady_clock::now() + testing::generousWait,
                                       [&] { return flag.load(); }));
  setter.join();
}

TEST(DispatchQueueTest, MainQueueTimersRunInOrderUnderTheRunLoop) {
  DispatchQueue& mainQueue = DispatchQueue::main();
  std::vector<int> order;
  // The latest timer is submitted first, so plain submission order would give 2, 1, 0 and fail.
  mainQueue.asyncAfter(30ms, [&] { order.push_back(2); });
  mainQueue.asyncAfter(10ms, [&] { order.push_back(1); });
  mainQueue.async([&] { order.push_back(0); });
  EXPECT_TRUE(RunLoop::main().runUntil(std::chrono::steady_clock::now() + testing::generousWait,
                                       [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace platform
