// The AVFoundation view over the simulated system: session life cycle and notifications, buffers
// on the delegate's queue in the output's format, the counting signal end to end, the fault
// switches and device hot-plugging.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Platform/Runtime/Dispatch.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"
#include "RuntimeTestSync.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Builds a capture chain from simulated parts and checks what comes out of it. The fixture
// connects a microphone and a speaker, and wire() joins device, input, session, output, delegate
// and queue. Tests push a chosen number of frames with deliver(), block in waitUntilDelivered()
// until the queue has handed them over, and then read what RecordingDelegate stored, while
// NotificationLog keeps what the notification centre posted. Sample values follow the frame
// number, so a start offset and a length are enough to show which frames arrived. The permission,
// lifetime and backend tests further down need no capture chain.
constexpr const char* micUID = "mic-1";
constexpr const char* usbUID = "usb-2";

// Copies plane 0 as interleaved floats, so a stereo buffer of 441 frames gives 882 values. The
// memcpy avoids assuming that the bytes are aligned for float, and the division drops a trailing
// partial sample.
std::vector<float> floatsOf(const CMSampleBuffer& buffer) {
  const auto bytes = buffer.plane(0);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Records every buffer with the facts of its delivery.
class RecordingDelegate final : public AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  // Keeps only a reference, so the queue has to outlive the delegate.
  explicit RecordingDelegate(const DispatchQueue& queue) : queue_(queue) {}

  void captureOutput(AVCaptureOutput& output, std::shared_ptr<const CMSampleBuffer> sampleBuffer,
                     AVCaptureConnection&) override {
    // One lock covers all three appends, so index i in buffers, onQueue and outputs describes the
    // same delivery.
    const std::lock_guard lock(mutex);
    buffers.push_back(std::move(sampleBuffer));
    // Has to be asked inside the callback, because the answer depends on the thread that is
    // running it.
    onQueue.push_back(queue_.isCurrent());
    // The bare address serves only for comparing identity; it does not keep the output alive.
    outputs.push_back(&output);
  }

  // Joins the buffers in arrival order, so a test can check one continuous run of samples whatever
  // the sizes of the pieces.
  std::vector<float> allSamples() const {
    const std::lock_guard lock(mutex);
    std::vector<float> samples;
    for (const auto& buffer : buffers) {
      const auto part = floatsOf(*buffer);
      samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
  }

  std::size_t count() const {
    const std::lock_guard lock(mutex);
    return buffers.size();
  }

  // Mutable so that the const readers can lock it. Tests that read the vectors directly do so
  // after waitUntilDelivered(), when no delivery is still due.
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<const CMSampleBuffer>> buffers;
  std::vector<bool> onQueue;
  std::vector<AVCaptureOutput*> outputs;

 private:
  const DispatchQueue& queue_;
};

// Notifications as they were posted (observed synchronously, so nothing is missed or reordered).
class NotificationLog {
 public:
  explicit NotificationLog(NotificationCenter& center) : center_(center) {
    // The block captures this, so the log must stay at its address for as long as the observer is
    // registered.
    token_ = center_.addObserver("", nullptr, nullptr, [this](const Notification& notification) {
      const std::lock_guard lock(mutex_);
      // Stores a copy, so a test can examine the notification after the post has returned.
      entries_.push_back(notification);
    });
  }
  // Without the removal the centre could still call a block whose log is gone.
  ~NotificationLog() { center_.removeObserver(token_); }

  // Returns copies in posting order, which is why tests may index the result and read [0] as the
  // earlier post.
  std::vector<Notification> named(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    std::vector<Notification> found;
    for (const auto& entry : entries_) {
      if (entry.name == name) found.push_back(entry);
    }
    return found;
  }

 private:
  // Not owned: the destructor still uses the centre, so it must outlive the log.
  NotificationCenter& center_;
  NotificationCenter::ObserverToken token_ = 0;
  mutable std::mutex mutex_;
  std::vector<Notification> entries_;
};

// Gives each test a fresh system. The members are initialised before the constructor body runs, so
// the log is already listening when the microphone is connected and records that connection too.
class SimulatedCaptureSessionTest : public ::testing::Test {
 protected:
  SimulatedCaptureSessionTest() {
    system->connectDevice(SimulatedDeviceSpec::input(micUID, "Microphone", 1, 48'000, std::make_shared<CountingSignal>()));
    // An output-only device, there to show that lookups and defaults on the capture side pass it
    // over.
    system->connectDevice(SimulatedDeviceSpec::output("speaker", "Speaker"));
  }

  // The returned pointer is dropped at once, so the reference relies on the system keeping its
  // view alive.
  AVFoundation& av() { return *system->avFoundation(); }

  // The values travel as std::any, so their exact type counts: 48'000 is stored as an int and must
  // be read back with any_cast<int>.
  AVCaptureAudioSettings monoSettings() {
    return {{std::string(AVSampleRateKey), 48'000},
            {std::string(AVNumberOfChannelsKey), 1},
            {std::string(AVFormatIDKey), kAudioFormatLinearPCM}};
  }

  // A session with the device's input and an output with our delegate on our queue.
  std::shared_ptr<AVCaptureSession> wire(const char* uid) {
    auto session = av().makeCaptureSession();
    auto input = av().makeDeviceInput(av().deviceWithUniqueID(uid));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(session->canAddInput(input));
    session->addInput(input);
    // Kept in the fixture rather than in a local, so that tests can compare it with the output
    // reported to the delegate or remove it from the session.
    output = av().makeAudioDataOutput();
    output->setAudioSettings(monoSettings());
    output->setSampleBufferDelegate(delegate, &queue);
    EXPECT_TRUE(session->canAddOutput(output));
    session->addOutput(output);
    return session;
  }

  // Declaration order matters, because members are destroyed in reverse: the delegate goes before
  // the queue it refers to, and the log unregisters before the system's centre goes.
  std::shared_ptr<SimulatedAudioSystem> system = std::make_shared<SimulatedAudioSystem>();
  NotificationLog notifications{system->notificationCenter()};
  DispatchQueue queue{"AudioSessionQueue"};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(queue);
  std::shared_ptr<AVCaptureAudioDataOutput> output;
};

TEST_F(SimulatedCaptureSessionTest, StartAndStopReturnDoneAndPostTheirNotificationsWithTheSession) {
  const auto session = wire(micUID);
  EXPECT_FALSE(session->isRunning());

  session->startRunning();
  EXPECT_TRUE(session->isRunning());
  // The log must end with one start and one stop, so both this call and the second stopRunning()
  // below have to be silent.
  session->startRunning();  // no second notification for a running session
  session->stopRunning();
  EXPECT_FALSE(session->isRunning());
  session->stopRunning();

  const auto started = notifications.named(AVCaptureSessionDidStartRunningNotification);
  const auto stopped = notifications.named(AVCaptureSessionDidStopRunningNotification);
  ASSERT_EQ(started.size(), 1U);
  ASSERT_EQ(stopped.size(), 1U);
  // The posted object is an NSObject, so the session pointer is converted to that base before the
  // addresses are compared.
  EXPECT_EQ(started[0].object.get(), static_cast<const NSObject*>(session.get()));
  EXPECT_EQ(stopped[0].object.get(), static_cast<const NSObject*>(session.get()));
}

TEST_F(SimulatedCaptureSessionTest, SenderFilteredObserverOnAQueueSeesOnlyItsSession) {
  const auto session = wire(micUID);
  const auto other = av().makeCaptureSession();
  std::atomic<int> seen{0};
  const auto token = system->notificationCenter().addObserver(
      AVCaptureSessionDidStartRunningNotification, session.get(), &queue, [&](const Notification&) { ++seen; });
  // Starts the unrelated session first: if the sender filter let it through, seen would end at 2.
  other->startRunning();
  session->startRunning();
  // An empty block works as a barrier: once it has run, the notification block queued before it
  // has run as well.
  queue.sync([] {});
  EXPECT_EQ(seen.load(), 1);
  // The block refers to the local counter, so it must be unregistered before the test returns.
  system->notificationCenter().removeObserver(token);
}

TEST_F(SimulatedCaptureSessionTest, CountingSignalArrivesWholeInOrderOnTheDelegateQueue) {
  const auto session = wire(micUID);
  session->startRunning();
  // Uneven sizes, down to a single frame, add up to 6,122 and would expose any code that assumes a
  // fixed buffer length.
  const std::vector<std::size_t> sizes{480, 700, 1, 512, 333, 4096};
  std::size_t total = 0;
  for (const auto frames : sizes) {
    ASSERT_TRUE(system->deliver(micUID, frames));
    total += frames;
  }
  ASSERT_TRUE(system->waitUntilDelivered());

  const auto samples = delegate->allSamples();
  ASSERT_EQ(samples.size(), total);
  EXPECT_EQ(CountingSignal::firstMismatch(samples, 0), std::nullopt);
  // Each deliver() must give exactly one buffer, neither split nor merged. The assertion also
  // keeps the indexing in the loop below within range.
  ASSERT_EQ(delegate->count(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(delegate->onQueue[i]) << "buffer " << i << " was not delivered on the delegate's queue";
    EXPECT_EQ(delegate->outputs[i], output.get());
    EXPECT_EQ(CMSampleBufferGetNumSamples(*delegate->buffers[i]), static_cast<CMItemCount>(sizes[i]));
  }
}

TEST_F(SimulatedCaptureSessionTest, FramesBeforeStartAndAfterStopAreNotDeliveredButTheClockRuns) {
  const auto session = wire(micUID);
  system->deliver(micUID, 100);  // nobody listens: the frames pass by
  session->startRunning();
  system->deliver(micUID, 200);
  session->stopRunning();
  system->deliver(micUID, 300);
  ASSERT_TRUE(system->waitUntilDelivered());

  const auto samples = delegate->allSamples();
  ASSERT_EQ(samples.size(), 200U);
  // Frames 0..99 passed before the start, so the delivered run begins at 100 and ends at 299; the
  // last 300 frames count only towards the 600 produced.
  EXPECT_EQ(CountingSignal::firstMismatch(samples, 100), std::nullopt);
  EXPECT_EQ(system->framesProduced(micUID), 600U);
}

TEST_F(SimulatedCaptureSessionTest, HeldBuffersArriveAfterTheStopInCaptureOrder) {
  const auto session = wire(micUID);
  session->startRunning();
  system->holdDeliveries();
  system->deliver(micUID, 10);
  system->deliver(micUID, 20);
  session->stopRunning();
  // Drains the delegate's queue, so the zero below means that the buffers are being held and not
  // merely late.
  queue.sync([] {});
  EXPECT_EQ(delegate->count(), 0U);

  // Begins as true, so the false expected below can only come from the block that reads the
  // session's state.
  std::atomic<bool> runningWhenDelivered{true};
  system->releaseDeliveries();
  queue.sync([&] { runningWhenDelivered = session->isRunning(); });
  ASSERT_TRUE(system->waitUntilDelivered());
  EXPECT_FALSE(runningWhenDelivered.load());
  const auto samples = delegate->allSamples();
  // Both held buffers, 10 and 20 frames, survive the stop, and the count running from 0 proves
  // their order.
  ASSERT_EQ(samples.size(), 30U);
  EXPECT_EQ(CountingSignal::firstMismatch(samples, 0), std::nullopt);
}

TEST_F(SimulatedCaptureSessionTest, DeviceOfAnotherRateAndChannelCountIsConvertedToTheSettings) {
  // A 44.1 kHz stereo device whose left channel counts and right channel is silent: mono output
  // takes the left channel, and the rate conversion interpolates between neighbouring frames.
  class LeftRamp final : public SignalGenerator {
   public:
    // Fills an interleaved buffer: out holds frames times channels values, and first is the
    // device's running frame number, so the ramp continues across calls.
    void render(std::uint64_t first, double, std::uint32_t channels, std::span<float> out) const override {
      for (std::size_t i = 0; i < out.size() / channels; ++i) {
        out[i * channels] = static_cast<float>(first + i);
        // The other channels carry a large constant, so mixing them in would show at once:
        // averaging left and right would turn frame 0 into -500, far outside the tolerance.
        for (std::uint32_t c = 1; c < channels; ++c) out[i * channels + c] = -1000.0F;
      }
    }
  };
  SimulatedDeviceSpec usb = SimulatedDeviceSpec::input(usbUID, "USB Audio", 2, 44'100, std::make_shared<LeftRamp>());
  system->connectDevice(usb);
  const auto session = wire(usbUID);
  session->startRunning();
  for (int i = 0; i < 10; ++i) system->deliver(usbUID, 441);  // 100 ms in 10 ms pieces
  ASSERT_TRUE(system->waitUntilDelivered());

  ASSERT_FALSE(delegate->buffers.empty());
  // Checks every buffer, not just the first, so the format has to stay the same across the whole
  // conversion.
  for (const auto& buffer : delegate->buffers) {
    const auto* format = CMSampleBufferGetFormatDescription(*buffer);
    ASSERT_NE(format, nullptr);
    const auto& asbd = format->streamBasicDescription();
    EXPECT_EQ(asbd.mSampleRate, 48'000.0);
    EXPECT_EQ(asbd.mChannelsPerFrame, 1U);
    EXPECT_EQ(asbd.mFormatID, kAudioFormatLinearPCM);
    EXPECT_NE(asbd.mFormatFlags & kAudioFormatFlagIsFloat, 0U);
    EXPECT_EQ(asbd.mBitsPerChannel, 32U);
  }
  const auto samples = delegate->allSamples();
  // Output frame j sits at input position j * 44100 / 48000; with input frames 0..4,409 at hand,
  // frames 0..4,798 can be made (4,799 would need input frame 4,410).
  ASSERT_EQ(samples.size(), 4799U);
  // The ramp makes each value equal to its input position: output frame 1 expects 0.91875 and
  // frame 160 expects 147. The tolerance leaves room for float rounding but not for a shift by one
  // frame, and there must be no jump where two input pieces meet.
  for (std::size_t j = 0; j < samples.size(); ++j) {
    const double expected = static_cast<double>(j) * 44'100.0 / 48'000.0;
    ASSERT_NEAR(samples[j], expected, 1e-2) << "output frame " << j;
  }
}

TEST_F(SimulatedCaptureSessionTest, OutputWithoutSettingsDeliversTheDeviceFormat) {
  system->connectDevice(SimulatedDeviceSpec::input(usbUID, "USB Audio", 2, 44'100, std::make_shared<CountingSignal>()));
  auto session = av().makeCaptureSession();
  session->addInput(av().makeDeviceInput(av().deviceWithUniqueID(usbUID)));
  // No audio settings are set here, so nothing is converted and the 441 stereo frames come out as
  // 882 interleaved values.
  output = av().makeAudioDataOutput();
  output->setSampleBufferDelegate(delegate, &queue);
  session->addOutput(output);
  session->startRunning();
  system->deliver(usbUID, 441);
  ASSERT_TRUE(system->waitUntilDelivered());
  ASSERT_EQ(delegate->count(), 1U);
  const auto& asbd = CMSampleBufferGetFormatDescription(*delegate->buffers[0])->streamBasicDescription();
  EXPECT_EQ(asbd.mSampleRate, 44'100.0);
  EXPECT_EQ(asbd.mChannelsPerFrame, 2U);
  EXPECT_EQ(delegate->allSamples().size(), 882U);
}

TEST_F(SimulatedCaptureSessionTest, SettingsNoOutputCanDeliverAreRefused) {
  output = av().makeAudioDataOutput();
  // Three separate reasons for refusal: a format other than linear PCM, a rate of zero, and a
  // channel count of the wrong type.
  EXPECT_THROW(output->setAudioSettings({{std::string(AVFormatIDKey), fourCharCode("aac ")}}), std::invalid_argument);
  EXPECT_THROW(output->setAudioSettings({{std::string(AVSampleRateKey), 0}}), std::invalid_argument);
  EXPECT_THROW(output->setAudioSettings({{std::string(AVNumberOfChannelsKey), std::string("one")}}),
               std::invalid_argument);
  // A refused dictionary leaves nothing behind; the settings stay as they were before the calls.
  EXPECT_TRUE(output->audioSettings().empty());
  output->setAudioSettings(monoSettings());
  EXPECT_EQ(std::any_cast<int>(output->audioSettings().at(std::string(AVSampleRateKey))), 48'000);
}

TEST_F(SimulatedCaptureSessionTest, ADelegateThatIsGoneGetsNothingAndNothingBreaks) {
  const auto session = wire(micUID);
  session->startRunning();
  system->holdDeliveries();
  system->deliver(micUID, 10);
  // Watches the delegate without owning it, to show that neither the output nor the held buffer
  // keeps it alive.
  std::weak_ptr<RecordingDelegate> watch = delegate;
  delegate.reset();
  system->releaseDeliveries();
  // The held buffer must still count as dealt with although nobody receives it; otherwise this
  // wait would fail.
  EXPECT_TRUE(system->waitUntilDelivered());
  EXPECT_TRUE(watch.expired());
  system->deliver(micUID, 10);  // no delegate: nothing is queued at all
  // With a timeout of zero this succeeds only if nothing is pending at this moment.
  EXPECT_TRUE(system->waitUntilDelivered(0ns));
}

TEST_F(SimulatedCaptureSessionTest, ExchangingTheInputWhileRunningSwitchesTheSource) {
  system->connectDevice(SimulatedDeviceSpec::input(usbUID, "USB Audio", 1, 48'000, std::make_shared<CountingSignal>()));
  const auto session = wire(micUID);
  session->startRunning();
  system->deliver(micUID, 50);
  // The old input has to go first, because a session that already has an input refuses another.
  for (const auto& input : session->inputs()) session->removeInput(input);
  system->deliver(micUID, 50);  // no input: nothing
  system->deliver(usbUID, 70);  // frames 0..69 of the other device: not yet its input
  session->addInput(av().makeDeviceInput(av().deviceWithUniqueID(usbUID)));
  system->deliver(usbUID, 30);  // frames 70..99
  ASSERT_TRUE(system->waitUntilDelivered());
  const auto samples = delegate->allSamples();
  // 50 frames from the microphone and 30 from the USB device; the 50 and 70 delivered while there
  // was no input are missing.
  ASSERT_EQ(samples.size(), 80U);
  EXPECT_EQ(CountingSignal::firstMismatch(std::span(samples).first(50), 0), std::nullopt);
  // The second device's count starts at 70, since its clock ran on while the session had no input.
  EXPECT_EQ(CountingSignal::firstMismatch(std::span(samples).subspan(50), 70), std::nullopt);
}

// ---- Fault switches

TEST_F(SimulatedCaptureSessionTest, LockFailsWithTheChosenErrorAndSucceedsOnceCleared) {
  const auto error = std::make_shared<NSError>("AVFoundationErrorDomain", -11852, "Cannot lock");
  system->failLockForConfiguration(micUID, error);
  const auto device = av().deviceWithUniqueID(micUID);
  try {
    device->lockForConfiguration();
    FAIL() << "the lock should have failed";
  } catch (const NSErrorException& thrown) {
    // Compares pointers, so the exception must carry the very error object that was set and not an
    // equal copy.
    EXPECT_EQ(thrown.error(), error);
    EXPECT_EQ(std::string(thrown.what()), error->description());
  }
  // A failed lock must not be counted, or the balance with the unlocks would be off from here on.
  EXPECT_EQ(system->lockCount(micUID), 0);

  // A null error clears the fault.
  system->failLockForConfiguration(micUID, nullptr);
  device->lockForConfiguration();
  EXPECT_EQ(system->lockCount(micUID), 1);
  device->unlockForConfiguration();
  device->unlockForConfiguration();  // an unlock too many is ignored
  EXPECT_EQ(system->lockCount(micUID), 0);
}

TEST_F(SimulatedCaptureSessionTest, InputCreationFailsWithTheChosenError) {
  const auto error = std::make_shared<NSError>("AVFoundationErrorDomain", -11800, "No input");
  system->failDeviceInputCreation(micUID, error);
  try {
    (void)av().makeDeviceInput(av().deviceWithUniqueID(micUID));
    FAIL() << "input creation should have failed";
  } catch (const NSErrorException& thrown) {
    EXPECT_EQ(thrown.error(), error);
  }
  system->failDeviceInputCreation(micUID, nullptr);
  EXPECT_NE(av().makeDeviceInput(av().deviceWithUniqueID(micUID)), nullptr);
}

TEST_F(SimulatedCaptureSessionTest, SessionRefusesTheInputOfTheChosenDeviceOnly) {
  // A second device serves as the control: it must still be accepted while the microphone is
  // refused.
  system->connectDevice(SimulatedDeviceSpec::input(usbUID, "USB Audio"));
  system->refuseSessionInput(micUID, true);
  const auto session = av().makeCaptureSession();
  const auto refused = av().makeDeviceInput(av().deviceWithUniqueID(micUID));
  EXPECT_FALSE(session->canAddInput(refused));
  // Adding without heeding canAddInput() throws, and the inputs stay empty afterwards.
  EXPECT_THROW(session->addInput(refused), std::logic_error);
  EXPECT_TRUE(session->inputs().empty());
  EXPECT_TRUE(session->canAddInput(av().makeDeviceInput(av().deviceWithUniqueID(usbUID))));
}

TEST_F(SimulatedCaptureSessionTest, SessionHoldsOneInputAndAnOutputBelongsToOneSession) {
  const auto session = wire(micUID);
  EXPECT_FALSE(session->canAddInput(av().makeDeviceInput(av().deviceWithUniqueID(micUID))));
  const auto other = av().makeCaptureSession();
  EXPECT_FALSE(other->canAddOutput(output));
  // Even the session that already holds the output refuses it a second time; only removeOutput()
  // frees it for another session.
  EXPECT_FALSE(session->canAddOutput(output));
  session->removeOutput(output);
  EXPECT_TRUE(other->canAddOutput(output));
}

TEST_F(SimulatedCaptureSessionTest, SessionsRefuseOutputsWhileTheSwitchIsOn) {
  system->refuseSessionOutputs(true);
  const auto session = av().makeCaptureSession();
  const auto refused = av().makeAudioDataOutput();
  EXPECT_FALSE(session->canAddOutput(refused));
  EXPECT_THROW(session->addOutput(refused), std::logic_error);
  system->refuseSessionOutputs(false);
  // The same output object is accepted now, so the refusal came from the switch and left no mark
  // on the output.
  EXPECT_TRUE(session->canAddOutput(refused));
}

TEST_F(SimulatedCaptureSessionTest, DefaultDeviceFollowsCoreAudioAndCanBeSwitchedOff) {
  ASSERT_NE(av().defaultDevice(AVMediaType::audio), nullptr);
  EXPECT_EQ(av().defaultDevice(AVMediaType::audio)->uniqueID(), micUID);
  // Compares pointers: both lookups must return the same object, so that state and notification
  // senders agree.
  EXPECT_EQ(av().defaultDevice(AVMediaType::audio), av().deviceWithUniqueID(micUID));  // one object per device
  EXPECT_EQ(av().defaultDevice(AVMediaType::video), nullptr);

  system->setNoDefaultDevice(true);
  EXPECT_EQ(av().defaultDevice(AVMediaType::audio), nullptr);
  system->setNoDefaultDevice(false);
  // A default that is output-only is no capture device.
  system->setDefaultInputDevice(*system->deviceID("speaker"));
  EXPECT_EQ(av().defaultDevice(AVMediaType::audio), nullptr);
}

TEST_F(SimulatedCaptureSessionTest, DeviceUnknownToAVFoundationIsNotOffered) {
  // The microphone stays connected, yet it disappears from both the lookup by UID and the default.
  system->setUnknownToAVFoundation(micUID, true);
  EXPECT_EQ(av().deviceWithUniqueID(micUID), nullptr);
  EXPECT_EQ(av().defaultDevice(AVMediaType::audio), nullptr);
  EXPECT_EQ(av().deviceWithUniqueID("speaker"), nullptr);  // output-only: never a capture device
  EXPECT_EQ(av().deviceWithUniqueID("no-such-device"), nullptr);
}

// ---- Hot-plugging and runtime errors

TEST_F(SimulatedCaptureSessionTest, ConnectAndDisconnectPostTheCaptureDevice) {
  const AudioObjectID id = system->connectDevice(SimulatedDeviceSpec::input(usbUID, "USB Audio"));
  EXPECT_NE(id, kAudioObjectUnknown);
  const auto device = av().deviceWithUniqueID(usbUID);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->localizedName(), "USB Audio");
  // A UID can be connected only once. The twin gets the unknown ID and posts nothing, as the count
  // of two connections below confirms.
  EXPECT_EQ(system->connectDevice(SimulatedDeviceSpec::input(usbUID, "Twin")), kAudioObjectUnknown);
  system->connectDevice(SimulatedDeviceSpec::output("hdmi", "HDMI"));  // not a capture device: no notification
  EXPECT_TRUE(system->disconnectDevice(usbUID));
  EXPECT_FALSE(system->disconnectDevice(usbUID));

  const auto connected = notifications.named(AVCaptureDeviceWasConnectedNotification);
  const auto disconnected = notifications.named(AVCaptureDeviceWasDisconnectedNotification);
  ASSERT_EQ(connected.size(), 2U);  // the fixture's microphone, then the USB device
  ASSERT_EQ(disconnected.size(), 1U);
  EXPECT_EQ(connected[1].object.get(), static_cast<const NSObject*>(device.get()));
  EXPECT_EQ(disconnected[0].object.get(), static_cast<const NSObject*>(device.get()));
  EXPECT_EQ(av().deviceWithUniqueID(usbUID), nullptr);
  // The device object outlives the disconnection because the test holds it, but it can no longer
  // be turned into an input.
  EXPECT_THROW((void)av().makeDeviceInput(device), NSErrorException);
}

TEST_F(SimulatedCaptureSessionTest, DisconnectingTheDeviceInUseEndsItsBuffersAndMovesTheDefault) {
  system->connectDevice(SimulatedDeviceSpec::input(usbUID, "USB Audio"));
  const auto session = wire(micUID);
  session->startRunning();
  system->deliver(micUID, 10);
  ASSERT_TRUE(system->disconnectDevice(micUID));
  // Delivering to a device that is gone reports false and adds nothing, so the total below stays
  // at 10.
  EXPECT_FALSE(system->deliver(micUID, 10));
  ASSERT_TRUE(system->waitUntilDelivered());
  EXPECT_EQ(delegate->allSamples().size(), 10U);
  // Losing the device does not stop the session; it keeps running without receiving buffers.
  EXPECT_TRUE(session->isRunning());
  EXPECT_EQ(system->defaultInputDevice(), *system->deviceID(usbUID));
}

TEST_F(SimulatedCaptureSessionTest, RuntimeErrorCarriesTheErrorOrNothing) {
  const auto session = wire(micUID);
  session->startRunning();
  const auto error = std::make_shared<NSError>("AVFoundationErrorDomain", -11819, "Media services were reset");
  system->raiseRuntimeError(*session, error);
  // A null error still posts the notification, but with an empty userInfo, so a receiver must look
  // for the key before reading it.
  system->raiseRuntimeErrorOnRunningSessions(nullptr);

  const auto raised = notifications.named(AVCaptureSessionRuntimeErrorNotification);
  ASSERT_EQ(raised.size(), 2U);
  EXPECT_EQ(raised[0].object.get(), static_cast<const NSObject*>(session.get()));
  ASSERT_EQ(raised[0].userInfo.count(AVCaptureSessionErrorKey), 1U);
  // The cast needs the exact stored type, a shared pointer to a non-const NSError; any other type
  // would throw.
  EXPECT_EQ(std::any_cast<std::shared_ptr<NSError>>(raised[0].userInfo.at(AVCaptureSessionErrorKey)), error);
  EXPECT_TRUE(raised[1].userInfo.empty());
  EXPECT_TRUE(session->isRunning());
}

TEST_F(SimulatedCaptureSessionTest, SessionsListsTheLiveOnes) {
  auto first = av().makeCaptureSession();
  const auto second = av().makeCaptureSession();
  EXPECT_EQ(system->sessions().size(), 2U);
  // Dropping the last owner removes the session from the list, so the system does not keep its
  // sessions alive.
  first.reset();
  ASSERT_EQ(system->sessions().size(), 1U);
  EXPECT_EQ(system->sessions()[0], second);
}

TEST(SimulatedAudioSystemLifetimeTest, ObserversHoldingASessionDoNotKeepTheSystemAlive) {
  // A capture source's observer keeps the source, and so its session, alive: the system that owns
  // the centre must still be able to end with the test.
  auto system = std::make_shared<SimulatedAudioSystem>();
  auto session = system->avFoundation()->makeCaptureSession();
  const std::weak_ptr<AVCaptureSession> watch = session;
  system->notificationCenter().addObserver(AVCaptureDeviceWasDisconnectedNotification, nullptr, nullptr,
                                           [session](const Notification&) { (void)session->isRunning(); });
  session.reset();
  EXPECT_FALSE(watch.expired());
  // Ending the system must also end the centre, its block and the session captured there. If that
  // session owned the system in turn, the cycle would keep both alive and watch would not expire.
  system.reset();
  EXPECT_TRUE(watch.expired());
}

// ---- Permission

TEST_F(SimulatedCaptureSessionTest, UndecidedAccessIsAnsweredLaterOnAnotherThread) {
  system->setAuthorizationStatus(AVAuthorizationStatus::notDetermined);
  // Sets the user's answer in advance; a refusal must then turn the undecided status into denied.
  system->setAccessAnswer(false);
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> answer;
  std::thread::id answeringThread;
  av().requestAccess(AVMediaType::audio, [&](bool granted) {
    const std::lock_guard lock(mutex);
    answer = granted;
    answeringThread = std::this_thread::get_id();
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(answer.has_value()) << "the completion ran before requestAccess returned";
    // The predicate covers both an answer that is already there and a spurious wakeup.
    ASSERT_TRUE(answered.wait_for(lock, 5s, [&] { return answer.has_value(); }));
  }
  EXPECT_FALSE(*answer);
  EXPECT_NE(answeringThread, std::this_thread::get_id());
  EXPECT_EQ(av().authorizationStatus(AVMediaType::audio), AVAuthorizationStatus::denied);
  EXPECT_EQ(system->accessRequestCount(), 1U);
}

TEST_F(SimulatedCaptureSessionTest, UnansweredRequestWaitsForTheUser) {
  system->setAuthorizationStatus(AVAuthorizationStatus::notDetermined);
  // No answer set means that requests stay pending until answerPendingAccessRequests() is called.
  system->setAccessAnswer(std::nullopt);
  std::atomic<int> calls{0};
  std::atomic<bool> granted{false};
  for (int i = 0; i < 2; ++i) {
    av().requestAccess(AVMediaType::audio, [&](bool answer) {
      // Stored before the counter goes up, so whoever sees the final count also sees the answer.
      granted = answer;
      ++calls;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(av().authorizationStatus(AVMediaType::audio), AVAuthorizationStatus::notDetermined);
  // A single answer settles both pending requests, hence the two calls expected below.
  system->answerPendingAccessRequests(true);
  // The result need not be checked here: after a timeout the comparison of the count below fails.
  testing::waitUntil([&] { return calls.load() >= 2; }, 5s);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(av().authorizationStatus(AVMediaType::audio), AVAuthorizationStatus::authorized);
}

TEST_F(SimulatedCaptureSessionTest, DecidedAccessIsReportedWithoutAskingAgain) {
  for (const auto& [status, expected] : {std::pair{AVAuthorizationStatus::authorized, true},
                                        std::pair{AVAuthorizationStatus::denied, false},
                                        std::pair{AVAuthorizationStatus::restricted, false}}) {
    system->setAuthorizationStatus(status);
    std::promise<bool> promise;
    auto future = promise.get_future();
    av().requestAccess(AVMediaType::audio, [&](bool granted) { promise.set_value(granted); });
    // Waiting on the future works whether the completion runs inside the call or later on another
    // thread.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), expected) << static_cast<int>(status);
    // Asking must not change a decision that has already been made.
    EXPECT_EQ(av().authorizationStatus(AVMediaType::audio), status);
  }
}

// ---- The backend object

TEST(AudioPlatformTest, BackendsArePickedByName) {
  EXPECT_EQ(makeAudioPlatform("no such backend"), nullptr);
  const auto names = availableAudioBackends();
  ASSERT_FALSE(names.empty());
  // The first name in the list is also the backend that makeAudioPlatform() picks when called
  // without a name, as checked below.
  EXPECT_EQ(names.front(), "simulated");
  const auto platform = makeAudioPlatform();
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->name(), "simulated");
  // Compares addresses, because it matters that this is the process's main queue itself and not
  // another queue like it.
  EXPECT_EQ(&platform->mainOperationQueue(), &DispatchQueue::main());
  // The binary's hardware.
  const auto microphone = platform->avFoundation().defaultDevice(AVMediaType::audio);
  ASSERT_NE(microphone, nullptr);
  EXPECT_EQ(microphone->localizedName(), "Built-in Microphone");
  EXPECT_EQ(platform->avFoundation().authorizationStatus(AVMediaType::audio), AVAuthorizationStatus::authorized);
}

TEST(AudioPlatformTest, SimulatedPlatformServesItsSystemsViews) {
  auto system = SimulatedAudioSystem::makeDefault(SimulatedClock::manual);
  AudioPlatform& platform = system->platform();
  EXPECT_EQ(&platform.notificationCenter(), &system->notificationCenter());
  EXPECT_EQ(&platform.avFoundation(), system->avFoundation().get());
  EXPECT_EQ(&platform.coreAudio(), system->coreAudio().get());
  // A system built directly brings its own main operation queue, unlike the platform made by name
  // above, so blocks run without anyone serving the process's main queue.
  EXPECT_NE(&platform.mainOperationQueue(), &DispatchQueue::main());
  std::atomic<bool> ran{false};
  platform.mainOperationQueue().sync([&] { ran = true; });
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace platform
