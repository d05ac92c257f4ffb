#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Runtime/Tasks.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using testing::EventCounter;
using testing::Gate;
using testing::waitUntil;

TEST(TaskPoolTest, BlockedTasksDoNotStarveALaterTask) {
  // Twenty tasks wait for a gate that only the twenty-first opens.
  constexpr int blockedCount = 20;
  Gate gate;
  EventCounter released;
  // One deadline for all: a pool that ran them one by one fails within one wait, not twenty.
  const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
  TaskPool pool;
  for (int i = 0; i < blockedCount; ++i) {
    pool.detached([&] {
      if (gate.waitOpenUntil(deadline)) released.add();
    });
  }
  pool.detached([&] { gate.open(); });
  EXPECT_TRUE(released.waitUntil(blockedCount, deadline));
  EXPECT_EQ(pool.threadCount(), static_cast<std::size_t>(blockedCount + 1));
}

TEST(TaskPoolTest, IdleThreadIsReused) {
  TaskPool pool;
  for (int round = 0; round < 5; ++round) {
    Gate ran;
    pool.detached([&] { ran.open(); });
    ASSERT_TRUE(ran.waitOpen());
    ASSERT_TRUE(waitUntil([&] { return pool.idleThreadCount() == 1; }));
  }
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(TaskPoolTest, BeyondTheThreadLimitTasksWaitInOrder) {
  // One thread, so that the order in which queued tasks run is exactly the queue's order.
  constexpr std::size_t limit = 1;
  Gate gate;
  EventCounter blockedStarted;
  std::mutex orderMutex;
  std::vector<int> order;
  EventCounter queuedRan;
  TaskPool pool(limit);  // declared last: on failure it still runs tasks that use the above
  for (std::size_t i = 0; i < limit; ++i) {
    pool.detached([&] {
      blockedStarted.add();
      gate.waitOpen();
    });
  }
  ASSERT_TRUE(blockedStarted.waitFor(limit));

  for (int i = 0; i < 3; ++i) {
    pool.detached([&, i] {
      {
        std::lock_guard lock(orderMutex);
        order.push_back(i);
      }
      queuedRan.add();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(queuedRan.value(), 0u) << "a task ran beyond the thread limit";
  EXPECT_EQ(pool.threadCount(), limit);

  gate.open();
  ASSERT_TRUE(queuedRan.waitFor(3));
  std::lock_guard lock(orderMutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.threadCount(), limit);
}

TEST(TaskPoolTest, DestructionFinishesQueuedTasks) {
  std::atomic<int> ran{0};
  {
    TaskPool pool(1);
    pool.detached([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    for (int i = 0; i < 10; ++i) {
      pool.detached([&] {
        ++ran;
        if (ran == 10) pool.detached([&] { ++ran; });  // launched while the pool winds down
      });
    }
  }
  EXPECT_EQ(ran, 11);
}

TEST(TaskPoolTest, ThrowingTaskLeavesThePoolWorking) {
  Gate laterRan;
  TaskPool pool(1);
  pool.detached([] { throw std::runtime_error("nobody awaits this"); });
  pool.detached([&] { laterRan.open(); });
  EXPECT_TRUE(laterRan.waitOpen());
  EXPECT_EQ(pool.threadCount(), 1u);
}

TEST(TaskPoolTest, TaskRunsOnTheSharedPoolOffTheCallingThread) {
  EXPECT_EQ(&TaskPool::shared(), &TaskPool::shared());
  Gate ran;
  std::thread::id ranOn;
  Task([&] {
    ranOn = std::this_thread::get_id();
    ran.open();
  });
  ASSERT_TRUE(ran.waitOpen());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_GE(TaskPool::shared().threadCount(), 1u);
}

}  // namespace
}  // namespace platform
