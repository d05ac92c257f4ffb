/*
 * Pushes small interleaved buffers through a FrameHandOver and checks which callbacks come, in
 * what order and on which thread. The callbacks run on the hand-over's own thread, so they write
 * into a Seen under its mutex, and the tests wait for an event count before they look. A run goes
 * from begin through push to either requestStop or fail, and then join. Seen is declared before
 * the hand-over in each test, so it outlives the thread that writes into it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/Pulse/FrameHandOver.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, in order: "f<frames>" per hand-over, "x" for the failure.
struct Seen {
  // Guards the events, planes and thread below, which the callbacks write while the test thread
  // waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  // One copied entry per channel and hand-over, so a single push of three channels adds three.
  std::vector<std::vector<float>> planes;
  std::thread::id thread;

  // Returns false when 10 seconds pass first. The count is tested under the lock before any sleep,
  // so events that came before the call are not missed.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
  }
};

// The callbacks keep a reference to seen, not a copy, so it must live until the hand-over has been
// joined.
BackendStreamCallbacks recordInto(Seen& seen) {
  BackendStreamCallbacks callbacks;
  callbacks.frames = [&seen](const BackendFrames& frames) {
    const std::lock_guard lock(seen.mutex);
    seen.thread = std::this_thread::get_id();
    seen.events.push_back("f" + std::to_string(frames.frames));
    for (const float* plane : frames.planes) seen.planes.emplace_back(plane, plane + frames.frames);
    seen.changed.notify_all();
  };
  callbacks.failure = [&seen](const BackendFailure& failure) {
    const std::lock_guard lock(seen.mutex);
    // Another kind of failure is written as "?", so the wrong one shows up when the events are
    // compared.
    seen.events.push_back(failure.kind == BackendFailure::Kind::deviceLost ? "x" : "?");
    seen.changed.notify_all();
  };
  return callbacks;
}

TEST(FrameHandOver, SplitsInterleavedFramesIntoPlanesOnItsOwnThread) {
  Seen seen;
  FrameHandOver handOver({48'000.0, 3, false}, recordInto(seen));
  handOver.begin();
  // Three channels, an odd frame count: sample = 10 * frame + channel.
  const std::vector<float> interleaved{0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42};
  handOver.push(interleaved.data(), 5, 1);
  // Waiting comes before requestStop, because a stop drops frames that are still queued.
  ASSERT_TRUE(seen.waitFor(1));
  handOver.requestStop();
  handOver.join();
  const std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.planes.size(), 3U);
  EXPECT_EQ(seen.planes[0], (std::vector<float>{0, 10, 20, 30, 40}));
  EXPECT_EQ(seen.planes[1], (std::vector<float>{1, 11, 21, 31, 41}));
  EXPECT_EQ(seen.planes[2], (std::vector<float>{2, 12, 22, 32, 42}));
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

TEST(FrameHandOver, TheFailureComesOnceAfterTheLastFramesAndEndsTheRun) {
  Seen seen;
  FrameHandOver handOver({48'000.0, 1, true}, recordInto(seen));
  handOver.begin();
  const std::vector<float> samples(7, 0.5F);
  handOver.push(samples.data(), 7, 1);
  handOver.push(samples.data(), 3, 2);
  handOver.fail({BackendFailure::Kind::deviceLost, "gone"});
  // If this second failure got through, it would add a "?" behind the "x".
  handOver.fail({BackendFailure::Kind::other, "twice"});
  handOver.push(samples.data(), 5, 3);  // after the failure: dropped
  ASSERT_TRUE(seen.waitFor(3));
  // No requestStop is needed here: the failure itself ends the thread, so join returns.
  handOver.join();
  EXPECT_FALSE(handOver.isRunning());
  const std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"f7", "f3", "x"}));
}

TEST(FrameHandOver, AfterRequestStopNoCallbackStartsAndQueuedFramesAreDropped) {
  Seen seen;
  std::mutex gate;
  // Taken before the hand-over begins, so the first callback is sure to block on the gate.
  std::unique_lock held(gate);
  BackendStreamCallbacks callbacks = recordInto(seen);
  auto record = callbacks.frames;
  // The first callback waits on the gate, so more frames pile up behind it.
  callbacks.frames = [&, record](const BackendFrames& frames) {
    // Recording comes before the wait, so the test sees the first event while that callback is
    // still held.
    record(frames);
    const std::lock_guard wait(gate);
  };
  FrameHandOver handOver({48'000.0, 1, true}, callbacks);
  handOver.begin();
  const std::vector<float> samples(4, 0.0F);
  for (int i = 0; i < 5; ++i) handOver.push(samples.data(), 4, 0);
  ASSERT_TRUE(seen.waitFor(1));
  handOver.requestStop();
  EXPECT_FALSE(handOver.isRunning());
  // The gate has to open before join, which would otherwise wait forever for the blocked callback.
  held.unlock();
  handOver.join();
  const std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.events.size(), 1U);
}

}  // namespace
}  // namespace platform
