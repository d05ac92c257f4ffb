/*
 * Checks which observers a posted notification reaches, on which thread, and what removal
 * guarantees. An observer is registered with a name, a sender and a queue. Without a queue its
 * block runs inside post() on the posting thread; with one, post() only queues the delivery and
 * returns. The token from addObserver() ends the registration, and this also holds back deliveries
 * that are queued but not yet started. The last test runs registration, posting and removal
 * against each other on several threads.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/NSObject.hpp"
#include "Platform/Runtime/Dispatch.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"
#include "Platform/Runtime/RunLoop.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using testing::EventCounter;
using testing::Gate;

struct Session : NSObject {};
// A sender whose NSObject part does not sit at its start, so identity must be compared as NSObject.
struct Labelled {
  virtual ~Labelled() = default;
  std::string label = "device";
};
// The order of the bases matters: with NSObject first, both addresses would normally be the same
// and the "device only" case would prove nothing.
struct Device : Labelled, NSObject {};

TEST(NotificationCenterTest, ObserversSeeOnlyTheirNameAndSender) {
  NotificationCenter center;
  auto first = std::make_shared<Session>();
  auto second = std::make_shared<Session>();
  auto device = std::make_shared<Device>();

  std::vector<std::string> seen;
  auto observe = [&](std::string name, const NSObject* sender, std::string tag) {
    // The null queue makes delivery synchronous, so seen can be read as soon as post() returns.
    center.addObserver(std::move(name), sender, nullptr, [&seen, tag](const Notification& n) {
      seen.push_back(tag + " <- " + n.name);
    });
  };
  observe("Started", first.get(), "first only");
  observe("Started", nullptr, "any sender");
  observe("Started", device.get(), "device only");
  // An empty name matches every name and a null sender matches any sender, including a post
  // without an object.
  observe("", nullptr, "every name");

  struct Case {
    std::shared_ptr<NSObject> object;
    std::string name;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {first, "Started", {"first only <- Started", "any sender <- Started", "every name <- Started"}},
      {second, "Started", {"any sender <- Started", "every name <- Started"}},
      {nullptr, "Started", {"any sender <- Started", "every name <- Started"}},
      {device, "Started", {"any sender <- Started", "device only <- Started", "every name <- Started"}},
      {first, "Stopped", {"every name <- Stopped"}},
  };
  for (const auto& c : cases) {
    seen.clear();
    center.post({c.name, c.object, {}});
    // Compares the order too: observers are called in the order they were registered, whichever
    // filter let them through.
    EXPECT_EQ(seen, c.expected) << "posting " << c.name;
  }
}

TEST(NotificationCenterTest, QueuedObserverRunsOnItsQueueInPostingOrder) {
  Gate release;
  EventCounter delivered;
  std::vector<int> order;
  bool allOnQueue = true;
  NotificationCenter center;
  DispatchQueue queue("Observers");  // after what its deliveries use: destruction still runs them
  center.addObserver("Tick", nullptr, &queue, [&](const Notification& n) {
    // Holds the first delivery, and with it the serial queue, so the zero checked after posting
    // does not depend on timing.
    release.waitOpen();
    // A plain bool and a plain vector are enough, because only jobs of this serial queue write
    // them.
    allOnQueue = allOnQueue && queue.isCurrent();
    // Throws std::bad_any_cast unless the stored value is exactly an int, which is what the
    // posting loop puts in.
    order.push_back(std::any_cast<int>(n.userInfo.at("count")));
    delivered.add();
  });
  for (int count = 0; count < 5; ++count) {
    Notification notification{"Tick", nullptr, {{"count", count}}};
    center.post(notification);  // returns although the observer is held up
  }
  EXPECT_EQ(delivered.value(), 0u);
  release.open();
  ASSERT_TRUE(delivered.waitFor(5));
  queue.sync([] {});
  EXPECT_TRUE(allOnQueue);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(NotificationCenterTest, MainQueueObserverWaitsForTheRunLoop) {
  NotificationCenter center;
  auto session = std::make_shared<Session>();
  std::atomic<bool> delivered{false};
  std::thread::id deliveredOn;
  // Weak, so that the observer does not itself keep the sender alive.
  std::weak_ptr<NSObject> objectSeen;
  center.addObserver("DidStartRunning", session.get(), &DispatchQueue::main(), [&](const Notification& n) {
    deliveredOn = std::this_thread::get_id();
    objectSeen = n.object;
    delivered = true;
  });
  std::thread poster([&] { center.post({"DidStartRunning", session, {}}); });
  poster.join();
  // post() has returned on the other thread, yet the delivery is still waiting for the main queue
  // to be served.
  EXPECT_FALSE(delivered);

  EXPECT_TRUE(RunLoop::main().runUntil(std::chrono::steady_clock::now() + testing::generousWait,
                                       [&] { return delivered.load(); }));
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
  EXPECT_EQ(objectSeen.lock(), session);
}

TEST(NotificationCenterTest, RemovedObserverGetsNothingMoreEvenIfAlreadyQueued) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  const auto token = center.addObserver("Tick", nullptr, &DispatchQueue::main(), [&](const Notification&) { ++calls; });
  // Nothing serves the main queue yet, so this delivery is certain to be still queued when the
  // observer is removed.
  center.post({"Tick", nullptr, {}});
  center.removeObserver(token);
  center.removeObserver(token);  // twice is harmless
  center.post({"Tick", nullptr, {}});

  // Serve the main queue until a marker posted after both notifications has run.
  std::atomic<bool> marker{false};
  DispatchQueue::main().async([&] { marker = true; });
  EXPECT_TRUE(RunLoop::main().runUntil(std::chrono::steady_clock::now() + testing::generousWait,
                                       [&] { return marker.load(); }));
  // Zero, not one: the delivery queued before the removal is dropped as well.
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, BlockMayRemoveItselfAndRegisterAnother) {
  NotificationCenter center;
  std::vector<std::string> seen;
  // Declared first and captured by reference, because the token is known only after addObserver()
  // returns. The block first runs on the post below, when it has been assigned.
  NotificationCenter::ObserverToken selfRemoving = 0;
  selfRemoving = center.addObserver("Tick", nullptr, nullptr, [&](const Notification&) {
    seen.push_back("once");
    center.removeObserver(selfRemoving);
    // Still uses the captures after the block has removed itself, so the block must stay alive
    // until this call ends.
    center.addObserver("Tick", nullptr, nullptr, [&](const Notification&) { seen.push_back("added"); });
  });
  center.post({"Tick", nullptr, {}});
  center.post({"Tick", nullptr, {}});
  // "added" appears once: an observer registered during a post is not called for that post, only
  // from the next one on.
  EXPECT_EQ(seen, (std::vector<std::string>{"once", "added"}));
}

// Observers come and go on one thread while two others post. After removeObserver() returned, only
// a delivery already under way may still reach the block: at most one per posting thread, or the
// one job the delivery queue is running. A backlog of queued deliveries must not.
TEST(NotificationCenterTest, RemovalWhilePostingFromOtherThreads) {
  constexpr int posterCount = 2;
  std::atomic<bool> posting{true};
  std::atomic<long> calls{0};
  struct Probe {
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
  };
  std::vector<std::shared_ptr<Probe>> probes;  // queued deliveries may touch a probe later
  NotificationCenter center;
  DispatchQueue queue("Deliveries");

  std::vector<std::thread> posters;
  for (int i = 0; i < posterCount; ++i) {
    posters.emplace_back([&] {
      while (posting) center.post({"Tick", nullptr, {}});
    });
  }
  for (int round = 0; round < 2000; ++round) {
    auto probe = std::make_shared<Probe>();
    probes.push_back(probe);
    // Even rounds deliver through the queue, odd rounds directly on the posting threads, so both
    // kinds of removal are tried 1000 times.
    DispatchQueue* target = (round % 2 == 0) ? &queue : nullptr;
    const auto token = center.addObserver("Tick", nullptr, target, [&, probe](const Notification&) {
      ++calls;
      // The flag is set only after removeObserver() has returned, so calls made while the removal
      // is still going on do not count as late.
      if (probe->removed) ++probe->lateCalls;
    });
    // Gives the posting threads a chance to reach the observer before it is removed.
    std::this_thread::yield();
    center.removeObserver(token);
    probe->removed = true;
  }
  // The order matters: stop and join the posters so that nothing new is queued, then let the queue
  // run empty before the probes are read.
  posting = false;
  for (auto& thread : posters) thread.join();
  queue.sync([] {});

  // Without a single delivery the check on late calls would pass and prove nothing.
  EXPECT_GT(calls, 0);
  for (const auto& probe : probes) ASSERT_LE(probe->lateCalls, posterCount) << "a removed observer kept being called";
}

}  // namespace
}  // namespace platform
