// The real-time clock of the simulated system: 10 ms buffers while a session runs, paced by
// absolute deadlines, and nothing new once the session has stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Platform/Runtime/Dispatch.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimingDelegate final : public AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  void captureOutput(AVCaptureOutput&, std::shared_ptr<const CMSampleBuffer> buffer, AVCaptureConnection&) override {
    const auto bytes = buffer->plane(0);
    std::vector<float> part(bytes.size() / sizeof(float));
    std::memcpy(part.data(), bytes.data(), part.size() * sizeof(float));
    const std::lock_guard lock(mutex);
    arrivals.push_back(Clock::now());
    frames.push_back(CMSampleBufferGetNumSamples(*buffer));
    samples.insert(samples.end(), part.begin(), part.end());
  }

  std::size_t count() const {
    const std::lock_guard lock(mutex);
    return arrivals.size();
  }

  mutable std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  std::vector<CMItemCount> frames;
  std::vector<float> samples;
};

class RealTimeClockTest : public ::testing::Test {
 protected:
  RealTimeClockTest() {
    SimulatedAudioSystem::Options options;
    options.clock = SimulatedClock::realTime;
    system = std::make_shared<SimulatedAudioSystem>(options);
    system->connectDevice(SimulatedDeviceSpec::input("mic", "Microphone", 1, 48'000, std::make_shared<CountingSignal>()));
    auto& av = *system->avFoundation();
    session = av.makeCaptureSession();
    session->addInput(av.makeDeviceInput(av.deviceWithUniqueID("mic")));
    auto output = av.makeAudioDataOutput();
    output->setAudioSettings({{std::string(AVSampleRateKey), 48'000}, {std::string(AVNumberOfChannelsKey), 1}});
    output->setSampleBufferDelegate(delegate, &queue);
    session->addOutput(output);
  }

  bool waitForBuffers(std::size_t count, std::chrono::milliseconds timeout) {
    return testing::waitUntil([&] { return delegate->count() >= count; }, timeout);
  }

  std::shared_ptr<SimulatedAudioSystem> system;
  DispatchQueue queue{"AudioSessionQueue"};
  std::shared_ptr<TimingDelegate> delegate = std::make_shared<TimingDelegate>();
  std::shared_ptr<AVCaptureSession> session;
};

TEST_F(RealTimeClockTest, DeliversTenMillisecondBuffersWhileRunningAndStopsAtStop) {
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(delegate->count(), 0U) << "nothing may flow before the session starts";

  const auto started = Clock::now();
  session->startRunning();
  ASSERT_TRUE(waitForBuffers(20, 5s));
  session->stopRunning();
  const auto stopped = Clock::now();
  ASSERT_TRUE(system->waitUntilDelivered());
  const std::size_t atStop = delegate->count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delegate->count(), atStop) << "buffers kept coming after stopRunning returned";

  const std::lock_guard lock(delegate->mutex);
  for (const auto frames : delegate->frames) EXPECT_EQ(frames, 480);
  EXPECT_EQ(CountingSignal::firstMismatch(delegate->samples, 0), std::nullopt);
  // Paced, not bursting: the buffers cannot have come faster than one per period (with slack for
  // the first deadline), and the clock has not fallen far behind either.
  const auto elapsed = stopped - started;
  EXPECT_GE(elapsed, 10ms * static_cast<int>(atStop - 1));
  EXPECT_LE(atStop, static_cast<std::size_t>(elapsed / 10ms) + 1);
}

TEST_F(RealTimeClockTest, RestartsAfterAStopWithoutLosingTheDevicesFrames) {
  session->startRunning();
  ASSERT_TRUE(waitForBuffers(3, 5s));
  session->stopRunning();
  ASSERT_TRUE(system->waitUntilDelivered());
  const std::size_t first = delegate->count();
  session->startRunning();
  ASSERT_TRUE(waitForBuffers(first + 3, 5s));
  session->stopRunning();
  ASSERT_TRUE(system->waitUntilDelivered());
  const std::lock_guard lock(delegate->mutex);
  // The hardware produced only while someone captured, so the second run continues the count.
  EXPECT_EQ(CountingSignal::firstMismatch(delegate->samples, 0), std::nullopt);
  EXPECT_EQ(system->framesProduced("mic"), delegate->samples.size());
}

TEST_F(RealTimeClockTest, SystemGoesAwayWhileASessionRuns) {
  session->startRunning();
  ASSERT_TRUE(waitForBuffers(2, 5s));
  system.reset();  // stops and joins the clock; the session stays usable
  const std::size_t atReset = delegate->count();
  std::this_thread::sleep_for(30ms);
  queue.sync([] {});
  EXPECT_LE(delegate->count(), atReset + 1);  // at most the buffer that was already queued
  session->stopRunning();
  EXPECT_FALSE(session->isRunning());
}

}  // namespace
}  // namespace platform
