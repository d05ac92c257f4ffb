#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <functional>
#include <utility>
#include <vector>

#include "Platform/Runtime/Combine.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using Received = std::vector<std::pair<int, int>>;  // (subscriber, value) in arrival order

TEST(PassthroughSubjectTest, EveryValueReachesEverySubscriberInOrder) {
  PassthroughSubject<int> subject;
  Received received;
  std::vector<AnyCancellable> handles;
  for (int subscriber = 0; subscriber < 3; ++subscriber) {
    handles.push_back(subject.sink([&received, subscriber](const int& value) { received.emplace_back(subscriber, value); }));
  }
  EXPECT_EQ(subject.subscriberCount(), 3u);

  subject.send(10);
  subject.send(20);

  // Synchronous: both sends have reached all three, value by value, subscribers in subscription order.
  const Received expected{{0, 10}, {1, 10}, {2, 10}, {0, 20}, {1, 20}, {2, 20}};
  EXPECT_EQ(received, expected);
}

TEST(PassthroughSubjectTest, LateSubscriberGetsNoReplay) {
  PassthroughSubject<std::string> subject;
  subject.send("before anyone listens");
  std::vector<std::string> early;
  auto earlyHandle = subject.sink([&](const std::string& value) { early.push_back(value); });
  subject.send("first");
  std::vector<std::string> late;
  auto lateHandle = subject.sink([&](const std::string& value) { late.push_back(value); });
  subject.send("second");

  EXPECT_EQ(early, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(late, (std::vector<std::string>{"second"}));
}

// The ways a subscription can end; each must stop delivery and drop the subscriber.
enum class Ending { cancel, destroyHandle, assignOverHandle, moveThenCancel };

class SubscriptionEndingTest : public ::testing::TestWithParam<Ending> {};

TEST_P(SubscriptionEndingTest, StopsDeliveryAndReleasesSubscriber) {
  PassthroughSubject<int> subject;
  std::vector<int> received;
  auto captured = std::make_shared<int>(0);  // stands for what a subscriber holds alive
  auto handle = std::make_unique<AnyCancellable>(
      subject.sink([&received, captured](const int& value) { received.push_back(value); }));
  AnyCancellable movedTo;
  subject.send(1);

  switch (GetParam()) {
    case Ending::cancel: handle->cancel(); break;
    case Ending::destroyHandle: handle.reset(); break;
    case Ending::assignOverHandle: *handle = AnyCancellable(); break;
    case Ending::moveThenCancel:
      movedTo = std::move(*handle);
      handle->cancel();  // the moved-from handle holds nothing and must not end anything
      subject.send(2);
      movedTo.cancel();
      break;
  }
  subject.send(3);

  const std::vector<int> expected =
      GetParam() == Ending::moveThenCancel ? std::vector<int>{1, 2} : std::vector<int>{1};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(subject.subscriberCount(), 0u);
  EXPECT_EQ(captured.use_count(), 1) << "the subscriber's function must be released when it ends";
}

INSTANTIATE_TEST_SUITE_P(AllEndings, SubscriptionEndingTest,
                         ::testing::Values(Ending::cancel, Ending::destroyHandle, Ending::assignOverHandle,
                                           Ending::moveThenCancel));

TEST(PassthroughSubjectTest, SubscriberMayCancelItselfAnotherOrSubscribeDuringSend) {
  PassthroughSubject<int> subject;
  Received received;
  AnyCancellable first, second, third, lateComer;
  first = subject.sink([&](const int& value) {
    received.emplace_back(1, value);
    if (value == 1) first.cancel();   // itself, while its own value is being delivered
  });
  second = subject.sink([&](const int& value) {
    received.emplace_back(2, value);
    if (value == 1) third.cancel();   // a later subscriber of the same send
    if (value == 1) lateComer = subject.sink([&](const int& v) { received.emplace_back(4, v); });
  });
  third = subject.sink([&](const int& value) { received.emplace_back(3, value); });

  subject.send(1);
  subject.send(2);

  // The third never sees 1: it was cancelled before its turn. The late comer starts with 2.
  const Received expected{{1, 1}, {2, 1}, {2, 2}, {4, 2}};
  EXPECT_EQ(received, expected);
  EXPECT_EQ(subject.subscriberCount(), 2u);
}

TEST(PassthroughSubjectTest, HandleMayOutliveSubject) {
  auto subject = std::make_unique<PassthroughSubject<int>>();
  int received = 0;
  auto captured = std::make_shared<int>(0);
  AnyCancellable cancelledLater = subject->sink([&received, captured](const int&) { ++received; });
  AnyCancellable destroyedLater = subject->sink([&received](const int&) { ++received; });
  subject->send(1);
  subject.reset();

  cancelledLater.cancel();
  cancelledLater.cancel();
  EXPECT_EQ(received, 2);
  EXPECT_EQ(captured.use_count(), 1);
  // destroyedLater ends here, after the subject; sanitizers catch any use of the freed subject.
}

TEST(AnyCancellableTest, ActionRunsOnceAndEveryCancelWaitsForIt) {
  std::atomic<int> runs{0};
  std::atomic<bool> actionFinished{false};
  AnyCancellable handle([&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    actionFinished = true;
  });
  std::atomic<int> returnedEarly{0};
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i) {
    cancellers.emplace_back([&] {
      handle.cancel();
      if (!actionFinished) ++returnedEarly;
    });
  }
  for (auto& thread : cancellers) thread.join();
  handle.cancel();

  EXPECT_EQ(runs, 1);
  EXPECT_EQ(returnedEarly, 0);
}

TEST(AnyCancellableTest, ActionMayCancelItsOwnHandle) {
  int runs = 0;
  AnyCancellable handle;
  handle = AnyCancellable([&] {
    ++runs;
    handle.cancel();
  });
  handle.cancel();
  EXPECT_EQ(runs, 1);
}

// One thread sends 100,000 values while others subscribe and cancel all the time, some from inside
// their own callback. A subscription sees one unbroken run of the sent values, and at most the one
// value already in flight may start after its cancel() returned.
TEST(PassthroughSubjectTest, ConcurrentSubscribeAndCancelWhileSending) {
  constexpr int valueCount = 100'000;
  PassthroughSubject<int> subject;

  std::vector<int> steady;
  steady.reserve(valueCount);
  AnyCancellable steadyHandle = subject.sink([&steady](const int& value) { steady.push_back(value); });

  std::atomic<bool> sending{true};
  std::atomic<int> brokenRuns{0};
  std::atomic<int> lateStarts{0};
  std::atomic<long> deliveredToChurners{0};

  struct Probe {
    AnyCancellable handle;
    std::atomic<bool> handleReady{false};
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> startsAfterCancel{0};
    int last = -1;  // touched by the sending thread only
    int seen = 0;
  };

  // Probes are kept to the end: a value in flight may still touch its probe after cancel().
  testing::EventCounter churnersStarted;
  auto churn = [&](bool cancelFromInside, std::vector<std::shared_ptr<Probe>>& probes) {
    churnersStarted.add();
    while (sending) {
      auto probe = std::make_shared<Probe>();
      probes.push_back(probe);
      Probe* raw = probe.get();
      probe->handle = subject.sink([&, raw, cancelFromInside](const int& value) {
        if (raw->cancelReturned) ++raw->startsAfterCancel;
        if (raw->last >= 0 && value != raw->last + 1) ++brokenRuns;
        raw->last = value;
        ++deliveredToChurners;
        if (cancelFromInside && ++raw->seen == 3 && raw->handleReady) raw->handle.cancel();
      });
      probe->handleReady = true;
      std::this_thread::yield();
      probe->handle.cancel();
      probe->cancelReturned = true;
    }
  };
  std::vector<std::vector<std::shared_ptr<Probe>>> probesPerChurner(3);
  std::vector<std::thread> churners;
  for (std::size_t i = 0; i < probesPerChurner.size(); ++i) {
    churners.emplace_back(churn, i == 0, std::ref(probesPerChurner[i]));
  }

  std::thread sender([&] {
    churnersStarted.waitFor(probesPerChurner.size());
    for (int value = 0; value < valueCount; ++value) subject.send(value);
    sending = false;
  });
  sender.join();
  for (auto& thread : churners) thread.join();

  ASSERT_EQ(steady.size(), static_cast<std::size_t>(valueCount));
  for (int value = 0; value < valueCount; ++value) ASSERT_EQ(steady[static_cast<std::size_t>(value)], value);
  for (const auto& probes : probesPerChurner) {
    for (const auto& probe : probes) {
      if (probe->startsAfterCancel > 1) ++lateStarts;
    }
  }
  EXPECT_EQ(brokenRuns, 0);
  EXPECT_EQ(lateStarts, 0);
  EXPECT_GT(deliveredToChurners, 0) << "the churning subscribers never overlapped a send";
  EXPECT_EQ(subject.subscriberCount(), 1u);
}

}  // namespace
}  // namespace platform
