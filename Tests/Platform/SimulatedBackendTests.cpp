// The simulated system as a backend: loopback streams carry what an output device plays, on both
// clocks; a stream's stop is a barrier; the streams convert to the format their owner wants; the
// binary's backend is found by name and can carry the counting signal.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioBackendRegistry.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// What a stream's callback received, plane by plane.
struct Received {
  // Guards planes and callbacks while a delivering thread appends to them. samplesPerFrame is
  // outside it and has to be set before the stream starts.
  std::mutex mutex;
  std::vector<std::vector<float>> planes;
  std::size_t callbacks = 0;

  // The callback keeps a pointer to this object, so it has to outlive the stream; the tests
  // declare it first, which destroys it last.
  BackendStreamCallbacks makeCallbacks() {
    BackendStreamCallbacks result;
    result.frames = [this](const BackendFrames& frames) {
      const std::lock_guard lock(mutex);
      const bool interleaved = frames.planes.size() == 1;
      planes.resize(frames.planes.size());
      for (std::size_t p = 0; p < frames.planes.size(); ++p) {
        // A single plane is taken as interleaved: 480 stereo frames are 960 floats. With several
        // planes each one holds a float per frame.
        const std::size_t count = interleaved ? samplesPerFrame * frames.frames : frames.frames;
        planes[p].insert(planes[p].end(), frames.planes[p], frames.planes[p] + count);
      }
      ++callbacks;
    };
    return result;
  }
  // Fits mono and planar streams; an interleaved stream needs its channel count here, or part of
  // each callback is left out.
  std::uint32_t samplesPerFrame = 1;
};

class SimulatedBackendTest : public ::testing::Test {
 protected:
  // The mic counts from the start, while the speaker is connected without a signal; a test that
  // listens to it sets one first.
  SimulatedBackendTest() {
    system.connectDevice(SimulatedDeviceSpec::input("mic", "Microphone", 1, 48'000, std::make_shared<CountingSignal>()));
    speaker = system.connectDevice(SimulatedDeviceSpec::output("speaker", "Speaker", 2));
  }

  std::unique_ptr<BackendStream> open(BackendStreamKind kind, AudioObjectID device, BackendStreamFormat format,
                                      Received& into) {
    // Set before the stream exists, so the first callback already knows how many floats a frame
    // has.
    into.samplesPerFrame = format.interleaved ? format.channels : 1;
    std::error_code error;
    auto stream = system.backend().openStream(kind, device, format, into.makeCallbacks(), error);
    EXPECT_FALSE(error) << error.message();
    return stream;
  }

  SimulatedAudioSystem system;
  AudioObjectID speaker = 0;
};

// Three streams with different layouts listen to one output, so each delivery has to be converted
// separately for each of them.
TEST_F(SimulatedBackendTest, LoopbackStreamReceivesWhatTheOutputPlaysInTheWantedLayout) {
  system.setSignal("speaker", std::make_shared<CountingSignal>());
  Received stereo;
  Received mono;
  Received planar;
  const auto a = open(BackendStreamKind::loopback, speaker, {48'000.0, 2, true}, stereo);
  const auto b = open(BackendStreamKind::loopback, speaker, {48'000.0, 1, true}, mono);
  const auto c = open(BackendStreamKind::loopback, speaker, {48'000.0, 2, false}, planar);
  // start() returns an error code, so false means success.
  for (auto* stream : {a.get(), b.get(), c.get()}) ASSERT_FALSE(stream->start());

  // Two deliveries of unequal size show that the signal goes on without a gap or repeat: the
  // second begins at frame 480 and ends the total at 580.
  ASSERT_TRUE(system.deliver("speaker", 480));
  ASSERT_TRUE(system.deliver("speaker", 100));

  ASSERT_EQ(stereo.planes.size(), 1U);
  ASSERT_EQ(stereo.planes[0].size(), 2U * 580);
  for (std::size_t frame = 0; frame < 580; ++frame) {
    // Both channels carry the same value, so frame 5 is found at indexes 10 and 11.
    ASSERT_EQ(stereo.planes[0][2 * frame], CountingSignal::valueAt(frame)) << frame;
    ASSERT_EQ(stereo.planes[0][2 * frame + 1], CountingSignal::valueAt(frame)) << frame;
  }
  ASSERT_EQ(mono.planes.size(), 1U);
  // With equal channels the mono stream must hold that same value; adding them up without scaling
  // would show as a mismatch.
  EXPECT_EQ(CountingSignal::firstMismatch(mono.planes[0], 0), std::nullopt);
  EXPECT_EQ(mono.planes[0].size(), 580U);
  ASSERT_EQ(planar.planes.size(), 2U);
  EXPECT_EQ(CountingSignal::firstMismatch(planar.planes[0], 0), std::nullopt);
  EXPECT_EQ(planar.planes[1], planar.planes[0]);
  EXPECT_EQ(stereo.callbacks, 2U);
}

// A refusal has two parts, a null stream and the matching error code. The checks are not fatal, so
// one wrong row does not hide the others.
TEST_F(SimulatedBackendTest, StreamsNeedTheDirectionTheyAskFor) {
  struct Case {
    const char* what;
    BackendStreamKind kind;
    AudioObjectID device;
    BackendStreamFormat format;
    BackendError expected;
  };
  const auto mic = *system.deviceID("mic");
  const std::vector<Case> cases{
      {"input of an output-only device", BackendStreamKind::input, speaker, {}, BackendError::noSuchDirection},
      {"loopback of an input-only device", BackendStreamKind::loopback, mic, {}, BackendError::noSuchDirection},
      {"unknown device", BackendStreamKind::input, 4242, {}, BackendError::unknownDevice},
      {"no channels", BackendStreamKind::input, mic, {48'000.0, 0, true}, BackendError::unsupportedFormat},
      {"no rate", BackendStreamKind::input, mic, {0.0, 1, true}, BackendError::unsupportedFormat},
  };
  for (const auto& c : cases) {
    std::error_code error;
    EXPECT_EQ(system.backend().openStream(c.kind, c.device, c.format, {}, error), nullptr) << c.what;
    EXPECT_EQ(error, make_error_code(c.expected)) << c.what;
  }
}

TEST_F(SimulatedBackendTest, StopWaitsForTheCallbackInFlightAndNoneFollows) {
  // Guards the flags and the call count below, which the callback shares with the test and the
  // stopping thread.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  bool finished = false;
  int calls = 0;
  BackendStreamCallbacks callbacks;
  callbacks.frames = [&](const BackendFrames&) {
    std::unique_lock lock(mutex);
    ++calls;
    entered = true;
    changed.notify_all();
    // Keeps the callback in flight until the test lets it go. The wait frees the mutex meanwhile,
    // and its time limit lets the callback end even if the release does not come.
    changed.wait_for(lock, 5s, [&] { return release; });
    finished = true;
  };
  std::error_code error;
  auto stream = system.backend().openStream(BackendStreamKind::input, *system.deviceID("mic"), {48'000.0, 1, true},
                                            std::move(callbacks), error);
  ASSERT_NE(stream, nullptr);
  ASSERT_FALSE(stream->start());
  // The delivery blocks inside the callback, so it needs a thread other than the test's.
  std::thread hardware([&] { system.deliver("mic", 480); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
  }
  // Stops from a third thread, because the call is expected to block. Reading finished right after
  // stop() records whether the callback was over by then.
  auto stopping = std::async(std::launch::async, [&] {
    stream->stop();
    const std::lock_guard lock(mutex);
    return finished;
  });
  // A time-out here only shows that stop() has not come back yet; the value it returns below is
  // the firm proof of the order.
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "stop returned while a callback ran";
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(stopping.get()) << "stop returned before the callback in flight had finished";
  hardware.join();
  // Delivers to the stopped stream: the count has to stay at 1.
  system.deliver("mic", 480);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(stream->isRunning());
}

// No deliver() call appears here; the real-time clock has to produce the callbacks by itself.
TEST(SimulatedBackendClockTest, RealTimeClockDrivesLoopbackStreamsToo) {
  SimulatedAudioSystem::Options options;
  options.clock = SimulatedClock::realTime;
  SimulatedAudioSystem system(options);
  auto output = SimulatedDeviceSpec::output("speaker", "Speaker", 2);
  output.signal = std::make_shared<CountingSignal>();
  const auto speaker = system.connectDevice(std::move(output));
  Received received;
  // Set by hand, since this test opens its stream without the fixture's open().
  received.samplesPerFrame = 2;
  std::error_code error;
  const auto stream =
      system.backend().openStream(BackendStreamKind::loopback, speaker, {48'000.0, 2, true}, received.makeCallbacks(), error);
  ASSERT_NE(stream, nullptr);
  ASSERT_FALSE(stream->start());
  ASSERT_TRUE(testing::waitUntil([&] {
    const std::lock_guard lock(received.mutex);
    return received.callbacks >= 3;
  }, 5s));
  // Stopped before the lock is taken: the callback locks the same mutex and stop() waits for it,
  // so the other order could deadlock.
  stream->stop();
  const std::lock_guard lock(received.mutex);
  ASSERT_FALSE(received.planes.empty());
  // At 48,000 Hz, 10 ms are 480 frames, so three callbacks leave 2 * 480 * 3 = 2880 floats.
  EXPECT_EQ(received.planes[0].size(), 2U * 480 * received.callbacks);  // 10 ms per period
  EXPECT_EQ(received.planes[0][0], CountingSignal::valueAt(0));
}

// ---- Finding the backend

TEST(AudioBackendRegistryTest, UnknownNamesAndBackendsThatCannotStartGiveNothing) {
  AudioBackendRegistry registry;
  // A maker that returns null stands for a backend that cannot start; its name is still listed.
  registry.add("broken", [] { return std::shared_ptr<AudioBackend>(); });
  registry.add("simulated", [] { return std::make_shared<SimulatedAudioBackend>(SimulatedAudioBackend::Options{}); });
  registry.add("broken", [] { return std::shared_ptr<AudioBackend>(); });  // replaces, keeps its place
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"broken", "simulated"}));
  EXPECT_EQ(registry.make("broken"), nullptr);
  // An unregistered name gives the same null as a maker that fails, so callers have one case to
  // handle.
  EXPECT_EQ(registry.make("pulse"), nullptr);
  ASSERT_NE(registry.make("simulated"), nullptr);
  EXPECT_EQ(registry.make("simulated")->name(), "simulated");
}

TEST(AudioBackendRegistryTest, CountingSignalOnBothDefaultDevicesWhenTheEnvironmentAsksForIt) {
  // The variable belongs to the whole process, so it is set just around the making of the platform
  // and removed before any check can end the test. The signal therefore has to be chosen while the
  // platform is made.
  ASSERT_EQ(::setenv("TOVRA_SIMULATED_SIGNAL", "counting", 1), 0);
  const auto platform = makeAudioPlatform("simulated");
  ::unsetenv("TOVRA_SIMULATED_SIGNAL");
  ASSERT_NE(platform, nullptr);
  auto& backend = platform->backend();
  for (const auto kind : {BackendStreamKind::input, BackendStreamKind::loopback}) {
    // A loopback stream listens to an output, so it takes the default output device, while the
    // input stream takes the default input.
    const auto device = kind == BackendStreamKind::input ? backend.defaultInputDevice() : backend.defaultOutputDevice();
    Received received;
    std::error_code error;
    const auto stream = backend.openStream(kind, device, {48'000.0, 1, true}, received.makeCallbacks(), error);
    ASSERT_NE(stream, nullptr);
    ASSERT_FALSE(stream->start());
    ASSERT_TRUE(testing::waitUntil([&] {
      const std::lock_guard lock(received.mutex);
      return received.callbacks >= 2;
    }, 5s));
    stream->stop();
    const std::lock_guard lock(received.mutex);
    // The stream may join the signal at any point, so its first sample tells where. If that is
    // index 960, the samples after it must be 961, 962 and so on.
    const auto first = CountingSignal::indexOf(received.planes[0].front());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(CountingSignal::firstMismatch(received.planes[0], *first), std::nullopt);
  }
}

}  // namespace
}  // namespace platform
