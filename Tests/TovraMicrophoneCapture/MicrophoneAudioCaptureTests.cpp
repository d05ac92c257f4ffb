// The microphone source over the simulated audio system: configuration at construction, the
// permission check, device selection and its failures, start and stop, chunking and publishing,
// conversion failures, buffers after a stop, and the capture notifications.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "MicrophoneCaptureFixture.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"
#include "Platform/Audio/NSErrorException.hpp"
#include "Platform/Audio/Simulated/SignalGenerator.hpp"
#include "Platform/Foundation/NSError.hpp"
#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Media/CoreMedia.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace tovra::testing {
namespace {

using namespace std::chrono_literals;
using platform::AVAuthorizationStatus;
using platform::CountingSignal;

// Several tests use literal frame counts such as 700, 400 and 435 that only work out when this is
// 512, so a new value means redoing their numbers.
constexpr std::size_t chunkSize = AudioBuffer::Constants::chunkSize;

// True when the samples are frames firstFrame, firstFrame + 1, ... of the counting signal.
bool continues(std::span<const float> samples, std::uint64_t firstFrame) {
  // Compares with the position in the signal rather than with a stored copy, so a lost, repeated
  // or shifted frame shows up as a mismatch.
  return !CountingSignal::firstMismatch(samples, firstFrame).has_value();
}

// Returns a shared pointer so that a test can inject an error and later check that the very same
// object comes back out of the source.
std::shared_ptr<platform::NSError> avError(long code, const char* text) {
  return std::make_shared<platform::NSError>("AVFoundationErrorDomain", code, text);
}

class MicrophoneAudioCaptureTest : public MicrophoneCaptureFixture {};

// ---- Construction

TEST_F(MicrophoneAudioCaptureTest, ConstructionWiresTheDefaultDeviceAndTheOutput) {
  build();

  EXPECT_FALSE(source().isRunning());
  EXPECT_EQ(inputDeviceIDs(), std::vector<std::string>{micUID});
  // Zero means that the configuration lock taken on the device while selecting it has been given
  // back.
  EXPECT_EQ(system().lockCount(micUID), 0);
  const auto audioOutput = output();
  ASSERT_NE(audioOutput, nullptr);
  ASSERT_NE(audioOutput->sampleBufferCallbackQueue(), nullptr);
  EXPECT_EQ(audioOutput->sampleBufferCallbackQueue()->label(), "AudioSessionQueue");

  const auto settings = audioOutput->audioSettings();
  ASSERT_EQ(settings.size(), 3U);
  // any_cast throws when the stored type differs, so these three lines pin the types of the
  // settings as well as their values.
  EXPECT_EQ(std::any_cast<std::int64_t>(settings.at("AVSampleRateKey")), 48'000);
  EXPECT_EQ(std::any_cast<std::int64_t>(settings.at("AVNumberOfChannelsKey")), 1);
  EXPECT_EQ(std::any_cast<std::uint32_t>(settings.at("AVFormatIDKey")), 0x6c70636dU);

  // The whole list is compared, so the order of the steps counts too: the new input is created
  // before the old ones are removed. The removal line is logged even though there is nothing to
  // remove yet. No "Connected" line appears because the microphone was connected before the source
  // was created.
  EXPECT_EQ(microphoneLines(), (std::vector<std::string>{
                                   "Setting a new capture device with identifier: mic-1",
                                   "Creating a new capture device input",
                                   "Removing existing capture device inputs",
                                   "Adding newly created capture device as session input",
                                   "Adding audio output to microphone capture sessions",
                               }));
}

TEST_F(MicrophoneAudioCaptureTest, LaterSettingsStayWithTheSourceAndNeverReachTheOutput) {
  build();
  auto settings = source().audioSettings();
  settings["AVSampleRateKey"] = std::int64_t{16'000};
  // Only the source's own copy changes. The output was given its settings at construction and is
  // expected to keep 48000 after this call.
  source().setAudioSettings(settings);

  EXPECT_EQ(std::any_cast<std::int64_t>(source().audioSettings().at("AVSampleRateKey")), 16'000);
  EXPECT_EQ(std::any_cast<std::int64_t>(output()->audioSettings().at("AVSampleRateKey")), 48'000);
}

TEST_F(MicrophoneAudioCaptureTest, NoDeviceAtConstructionLeavesTheSessionWithoutOutputForGood) {
  build({}, /*connectMicrophone=*/false);

  EXPECT_EQ(microphoneCount(LogLevel::error,
                            "Error while configuring microphone audio input: No audio capture devices found or available"),
            1U);
  EXPECT_TRUE(inputDeviceIDs().empty());
  // The missing device ended configuration before the output step. Selecting a device later adds
  // an input only, which is why this stays the state for good.
  EXPECT_EQ(output(), nullptr);

  connect(micUID);
  source().setCaptureDevice(audioPlatform().avFoundation().deviceWithUniqueID(micUID));
  EXPECT_EQ(inputDeviceIDs(), std::vector<std::string>{micUID});

  source().startCapturing();
  EXPECT_TRUE(source().isRunning());
  deliver(4 * chunkSize);
  EXPECT_TRUE(received().chunks.empty());
  // No warning means that the four chunks' worth of frames never reached the source. Had they
  // arrived and been dropped, this line would have been logged.
  EXPECT_EQ(capture_.countContaining("is not running"), 0U);
}

TEST_F(MicrophoneAudioCaptureTest, RefusedOutputAtConstructionIsLoggedAndLeavesTheInput) {
  // The system refuses outputs before the source exists: build by hand around the switch.
  build({}, /*connectMicrophone=*/false);
  // Connected after the first source was built, so that one keeps a session without inputs and the
  // second one finds a device.
  connect(micUID);
  system().refuseSessionOutputs(true);
  // Drops the first source's own configuration error, which would otherwise mix with the lines of
  // the second.
  capture_.clear();
  auto second = makeSource();

  EXPECT_EQ(microphoneCount(LogLevel::error, "Error while configuring microphone audio input: "
                                             "Audio capture output is not valid"),
            1U);
  EXPECT_EQ(microphoneCount(LogLevel::info, "Adding audio output to microphone capture sessions"), 0U);
  bool checked = false;
  // Two sources mean two sessions, so session(), which expects exactly one, cannot be used. The
  // second source's session is the one with an input. The flag makes the test fail if no session
  // matches, instead of passing with nothing checked.
  for (const auto& candidate : system().sessions()) {
    if (candidate->inputs().size() == 1) {
      EXPECT_TRUE(candidate->outputs().empty());
      checked = true;
    }
  }
  EXPECT_TRUE(checked);
}

TEST_F(MicrophoneAudioCaptureTest, LockFailureAtConstructionIsLoggedWithTheErrorDescription) {
  build({}, /*connectMicrophone=*/false);
  connect(micUID);
  // Set after the first source is built, so that only the second one meets the failure. Creating
  // it must not throw: the error ends up in the log.
  system().failLockForConfiguration(micUID, avError(-11800, "The operation could not be completed"));
  capture_.clear();
  auto second = makeSource();

  EXPECT_EQ(microphoneCount(LogLevel::error,
                            "Error while configuring microphone audio input: Error Domain=AVFoundationErrorDomain "
                            "Code=-11800 \"The operation could not be completed\""),
            1U);
  // A failed device selection ends configuration: the output is never added.
  EXPECT_EQ(microphoneCount(LogLevel::info, "Adding audio output to microphone capture sessions"), 0U);
}

// ---- Permission

TEST_F(MicrophoneAudioCaptureTest, UndecidedPermissionAsksWithoutHoldingUpConstruction) {
  platform::SimulatedAudioSystem::Options options;
  options.authorization = AVAuthorizationStatus::notDetermined;
  options.accessAnswer = std::nullopt;  // the user has not answered yet

  // Built on another thread so that a constructor waiting for the user's answer makes the test
  // fail after five seconds instead of hanging it.
  auto built = std::async(std::launch::async, [&] { build(std::move(options)); });
  const bool constructed = built.wait_for(5s) == std::future_status::ready;
  if (!constructed) system().answerPendingAccessRequests(false);  // let a waiting constructor go
  // Joins the build in both cases and rethrows anything it threw, before the test looks at the
  // fixture's members.
  built.get();
  ASSERT_TRUE(constructed) << "construction waited for the user's answer";

  // The permission request is not tied to the end of construction, so its line may come later and
  // has to be waited for.
  ASSERT_TRUE(capture_.waitFor("Requesting microphone access..."));
  EXPECT_EQ(microphoneCount(LogLevel::info, "Requesting microphone access..."), 1U);
  EXPECT_NE(output(), nullptr);  // configuration went on at once
  EXPECT_EQ(inputDeviceIDs(), std::vector<std::string>{micUID});
  // Checked before the answer is given: an open request must not count as a refusal.
  EXPECT_EQ(microphoneCount(LogLevel::error, "Microphone access is denied"), 0U);

  system().answerPendingAccessRequests(false);
  ASSERT_TRUE(capture_.waitFor("Microphone access is denied"));
  EXPECT_EQ(microphoneCount(LogLevel::error, "Microphone access is denied"), 1U);
  // Nothing else comes of the refusal: the source stays configured and can still start.
  EXPECT_EQ(capture_.countContaining("Error while configuring"), 0U);
  EXPECT_NE(output(), nullptr);
  EXPECT_EQ(system().accessRequestCount(), 1U);
}

// The name becomes the suffix of the test's name. Denied and restricted are expected to give the
// same error line.
struct PermissionCase {
  const char* name;
  AVAuthorizationStatus status;
  bool denied;
};

class MicrophonePermissionTest : public MicrophoneCaptureFixture,
                                 public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(MicrophonePermissionTest, DecidedStatusIsReadWithoutAsking) {
  platform::SimulatedAudioSystem::Options options;
  options.authorization = GetParam().status;
  build(std::move(options));
  // The background work is ended before the log is read, since a count of zero proves nothing
  // while the permission check could still log.
  finishBackgroundTasks();

  EXPECT_EQ(microphoneCount(LogLevel::error, "Microphone access is denied"), GetParam().denied ? 1U : 0U);
  EXPECT_EQ(microphoneCount(LogLevel::info, "Requesting microphone access..."), 0U);
  EXPECT_EQ(system().accessRequestCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Statuses, MicrophonePermissionTest,
                         ::testing::Values(PermissionCase{"Authorized", AVAuthorizationStatus::authorized, false},
                                           PermissionCase{"Denied", AVAuthorizationStatus::denied, true},
                                           PermissionCase{"Restricted", AVAuthorizationStatus::restricted, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(MicrophoneAudioCaptureTest, IsAuthorizedAsksAgainOnEveryRead) {
  platform::SimulatedAudioSystem::Options options;
  options.authorization = AVAuthorizationStatus::denied;
  build(std::move(options));

  const auto read = [&] {
    // Shared between this lambda and the callback: after a timeout the lambda returns, and a late
    // answer must still find a live promise.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    source().isAuthorized([answer](bool granted) { answer->set_value(granted); });
    if (future.wait_for(5s) != std::future_status::ready) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and false returned by hand.
      ADD_FAILURE() << "no answer";
      return false;
    }
    return future.get();
  };
  EXPECT_FALSE(read());
  // The source is the same for both reads, so the second can only turn true if the status is not
  // remembered from the first.
  system().setAuthorizationStatus(AVAuthorizationStatus::authorized);
  EXPECT_TRUE(read());
}

// ---- Device selection

TEST_F(MicrophoneAudioCaptureTest, SwitchingTheDeviceWhileRunningCapturesTheNewOne) {
  build();
  connect(usbUID);
  source().startCapturing();
  // The "Started" line is logged through the main queue. Without the flush it could arrive after
  // the clear and end up in the list compared below.
  flushMainQueue();
  capture_.clear();

  source().setCaptureDevice(audioPlatform().avFoundation().deviceWithUniqueID(usbUID));

  EXPECT_TRUE(source().isRunning());
  EXPECT_EQ(inputDeviceIDs(), std::vector<std::string>{usbUID});
  EXPECT_EQ(system().lockCount(usbUID), 0);
  // The same steps as at construction but without the output line: the output stays in the session
  // and goes on serving the new device.
  EXPECT_EQ(microphoneLines(), (std::vector<std::string>{
                                   "Setting a new capture device with identifier: usb-2",
                                   "Creating a new capture device input",
                                   "Removing existing capture device inputs",
                                   "Adding newly created capture device as session input",
                               }));
  deliver(chunkSize, usbUID);
  const auto chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 1U);
  // Each connected device has its own counting signal, so the new one starts at frame 0.
  EXPECT_TRUE(continues(chunks[0], 0));
}

TEST_F(MicrophoneAudioCaptureTest, RefusedLockPassesThePlatformErrorOnAndChangesNothing) {
  build();
  connect(usbUID);
  const auto error = avError(-11800, "The operation could not be completed");
  system().failLockForConfiguration(usbUID, error);
  // Holds the input pointers themselves, so the comparison below also fails if an input was
  // replaced by a new one for the same device.
  const auto inputsBefore = session()->inputs();
  capture_.clear();

  try {
    source().setCaptureDevice(audioPlatform().avFoundation().deviceWithUniqueID(usbUID));
    ADD_FAILURE() << "no error";
  } catch (const platform::NSErrorException& thrown) {
    // The platform's error object is passed on as it is, not turned into one of the source's own
    // errors.
    EXPECT_EQ(thrown.error(), error);
  }
  EXPECT_EQ(session()->inputs(), inputsBefore);
  // Only the first line is there, so the lock is tried before an input is created and before the
  // old ones are removed.
  EXPECT_EQ(microphoneLines(), std::vector<std::string>{"Setting a new capture device with identifier: usb-2"});
}

TEST_F(MicrophoneAudioCaptureTest, InputCreationFailureUnlocksAndKeepsTheInputs) {
  build();
  connect(usbUID);
  system().failDeviceInputCreation(usbUID, avError(-11814, "Cannot Open"));
  const auto inputsBefore = session()->inputs();
  capture_.clear();

  expectFailure([&] { source().setCaptureDevice(audioPlatform().avFoundation().deviceWithUniqueID(usbUID)); },
                Error::audioInputNotInitialized);

  // The lock had been taken by the time the input failed, so the failure path has to release it as
  // well.
  EXPECT_EQ(system().lockCount(usbUID), 0);
  EXPECT_EQ(session()->inputs(), inputsBefore);
  // There is no removal line: the new input must exist before the old ones go, which is what keeps
  // the session usable after this failure.
  EXPECT_EQ(microphoneLines(), (std::vector<std::string>{"Setting a new capture device with identifier: usb-2",
                                                         "Creating a new capture device input"}));
}

TEST_F(MicrophoneAudioCaptureTest, RefusedInputLeavesNoInputAndTheDeviceInUseAsBefore) {
  build();
  connect(usbUID);
  system().refuseSessionInput(usbUID, true);
  // Needed for the last check, since the "in use" warning is given only while the source is
  // running.
  source().startCapturing();

  expectFailure([&] { source().setCaptureDevice(audioPlatform().avFoundation().deviceWithUniqueID(usbUID)); },
                Error::invalidInput);
  // Unlike a failed creation, a refusal comes after the old inputs were removed, and they are not
  // put back.
  EXPECT_TRUE(inputDeviceIDs().empty());
  EXPECT_EQ(system().lockCount(usbUID), 0);

  // The current device is still the microphone: its disconnection is reported as the one in use.
  system().disconnectDevice(micUID);
  flushMainQueue();
  EXPECT_EQ(microphoneCount(LogLevel::warning, "Disconnected device with ID mic-1 that was in use"), 1U);
}

TEST_F(MicrophoneAudioCaptureTest, NullDeviceIsRefusedBeforeAnythingHappens) {
  build();
  capture_.clear();
  EXPECT_THROW(source().setCaptureDevice(nullptr), std::invalid_argument);
  EXPECT_EQ(inputDeviceIDs(), std::vector<std::string>{micUID});
  // No line at all means that the null check comes before even the "Setting a new capture device"
  // line.
  EXPECT_TRUE(microphoneLines().empty());
}

// ---- Start, stop and the chunks

TEST_F(MicrophoneAudioCaptureTest, BuffersAreCutIntoChunksAndTheRestWaits) {
  build();
  source().startCapturing();

  deliver(700);
  auto chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 1U);
  ASSERT_EQ(chunks[0].size(), chunkSize);
  EXPECT_TRUE(continues(chunks[0], 0));  // frames 0..511; 188 are kept

  // 188 kept and 400 new make 588 frames: one chunk of 512, with 76 left over.
  deliver(400);
  chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 2U);
  ASSERT_EQ(chunks[1].size(), chunkSize);
  EXPECT_TRUE(continues(chunks[1], 512));  // the 188 kept, then the first 324 new ones
  // The seam between the two deliveries: index 187 is frame 512 + 187 = 699, the last one kept,
  // and index 188 is frame 700, the first new one.
  EXPECT_EQ(chunks[1][187], CountingSignal::valueAt(699));
  EXPECT_EQ(chunks[1][188], CountingSignal::valueAt(700));

  // 76 were kept: 436 more complete the next chunk exactly.
  deliver(435);
  EXPECT_EQ(received().chunks.size(), 2U);
  deliver(1);
  chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_TRUE(continues(chunks[2], 1024));

  // The fixture notes for each chunk whether its subscriber ran on the session queue, so this
  // checks that chunks are published there and not handed to another queue.
  for (const bool onQueue : received().chunkOnSessionQueue) EXPECT_TRUE(onQueue);
  EXPECT_TRUE(received().errors.empty());
}

TEST_F(MicrophoneAudioCaptureTest, BufferWhoseListThePlatformWithholdsGoesOnAsSilenceWithAWarning) {
  build();
  // The fault hits one read only, so the second delivery is converted as usual.
  system().faultPlan().fail(platform::CaptureLayerFaults::readOnlyBufferList, {}, platform::OSStatus{-1}, 1);
  source().startCapturing();
  deliver(512);  // withheld: nothing is copied, so the chunk is the PCM buffer's zeroed storage
  deliver(512);
  const auto chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_EQ(chunks[0], std::vector<float>(chunkSize, 0.0F));
  // The silence takes the place of exactly the 512 frames that were lost, so the next chunk still
  // starts at frame 512.
  EXPECT_TRUE(continues(chunks[1], 512));
  EXPECT_EQ(capture_.count(LogLevel::warning, TovraProcess::audioProcessing,
                           "PCMBuffer audio buffer list reference is nil"),
            1U);
}

TEST_F(MicrophoneAudioCaptureTest, SecondStartFailsAfterItsLineAndTheNextBufferIsDescribedAgain) {
  build();
  source().startCapturing();
  deliver(100);
  deliver(100);
  EXPECT_EQ(describedBuffers(), 1U);  // only the first buffer after a start

  // The failed start still has two effects: its "Starting" line is logged before the state is
  // checked, and the next buffer is described again. Of the four deliveries here, the first and
  // the third are described.
  expectFailure([&] { source().startCapturing(); }, Error::alreadyRunning);
  EXPECT_EQ(microphoneCount(LogLevel::info, "Starting microphone capture"), 2U);
  EXPECT_TRUE(source().isRunning());

  deliver(100);
  EXPECT_EQ(describedBuffers(), 2U);
  deliver(100);
  EXPECT_EQ(describedBuffers(), 2U);
}

TEST_F(MicrophoneAudioCaptureTest, StopWhileStoppedFailsWithoutALine) {
  build();
  capture_.clear();
  // The first stop meets a source that was never started, the later one a source that was started
  // and stopped. Both must fail alike.
  expectFailure([&] { source().stopCapturing(); }, Error::notRunning);

  source().startCapturing();
  source().stopCapturing();
  flushMainQueue();
  capture_.clear();
  expectFailure([&] { source().stopCapturing(); }, Error::notRunning);
  // Lets anything the failed stop might have queued reach the log first. The check then covers the
  // whole log, not just the microphone's lines.
  flushMainQueue();
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(MicrophoneAudioCaptureTest, StartStopStartKeepsTheSubjectsAndTheSubscribers) {
  build();
  // Addresses are kept because subscribers are attached to these very objects. A restart that made
  // new subjects would leave them without chunks.
  auto* const chunkSubject = &source().audioBufferStream();
  auto* const errorSubject = &source().errorStream();

  source().startCapturing();
  flushMainQueue();
  EXPECT_EQ(microphoneCount(LogLevel::info, "Started microphone capture"), 1U);
  // 512 + 10 frames give one chunk and leave 10 waiting across the stop.
  deliver(chunkSize + 10);

  source().stopCapturing();
  EXPECT_FALSE(source().isRunning());
  flushMainQueue();
  EXPECT_EQ(microphoneCount(LogLevel::info, "Stopping microphone capture"), 1U);
  EXPECT_EQ(microphoneCount(LogLevel::info, "Stopped microphone capture"), 1U);

  source().startCapturing();
  // 10 kept + 502 new = 512, so the second chunk is complete only if the stop did not clear the
  // rest.
  deliver(chunkSize - 10);

  EXPECT_EQ(&source().audioBufferStream(), chunkSubject);
  EXPECT_EQ(&source().errorStream(), errorSubject);
  const auto chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 2U);
  EXPECT_TRUE(continues(chunks[0], 0));
  EXPECT_TRUE(continues(chunks[1], chunkSize));  // the 10 left over before the stop lead the next chunk
  EXPECT_EQ(describedBuffers(), 2U);
}

TEST_F(MicrophoneAudioCaptureTest, BufferArrivingAfterTheStopIsLoggedAndDropped) {
  build();
  source().startCapturing();
  deliver(600);  // one chunk; frames 512..599 are kept

  // Holding the delivery opens the gap under test: the buffer is captured while running but
  // reaches the source after the stop. The system is called directly because the fixture's
  // deliver() would wait for a delivery that is being held.
  system().holdDeliveries();
  ASSERT_TRUE(system().deliver(micUID, 3));  // frames 600..602, captured while running
  source().stopCapturing();
  system().releaseDeliveries();
  ASSERT_TRUE(system().waitUntilDelivered());

  // The dropped samples are written out in the array notation, with exponents because they lie
  // below 0.0001.
  EXPECT_EQ(microphoneCount(LogLevel::warning,
                            "Microphone audio capture is not running, but it's trying to stream this data: "
                            "[3.5762787e-05, 3.582239e-05, 3.5881996e-05]"),
            1U);
  EXPECT_EQ(received().chunks.size(), 1U);

  // The kept samples are untouched, the dropped ones never show up.
  source().startCapturing();
  // 88 kept + 424 new = 512 frames, exactly one more chunk.
  deliver(chunkSize - 88);
  const auto chunks = received().chunks;
  ASSERT_EQ(chunks.size(), 2U);
  // Checked in two parts because the signal jumps inside the chunk: 88 frames from 512 to 599,
  // then 603 onwards, with the dropped 600 to 602 missing.
  EXPECT_TRUE(continues(std::span(chunks[1]).first(88), 512));
  EXPECT_TRUE(continues(std::span(chunks[1]).subspan(88), 603));
}

// ---- Conversion failures

struct ConversionFailureCase {
  const char* name;
  // A function rather than a buffer, so the buffer is made inside the running test and not when
  // the suite is registered.
  platform::CMSampleBufferRef (*makeBuffer)();
  AudioProcessingError::Kind kind;
};

platform::CMSampleBufferRef bufferWithoutDescription() {
  // 16 bytes are just enough for four 4-byte samples, so the missing description is the only thing
  // wrong with this buffer.
  return platform::CMSampleBuffer::makeWithoutFormatDescription(4, std::vector<std::byte>(16));
}

platform::CMSampleBufferRef float64Buffer() {
  // The fields agree with each other: one channel of 64 bits is 8 bytes per frame, and 4 frames
  // take the 32 bytes below. The buffer is therefore refused for its sample type and not for a
  // broken layout.
  platform::AudioStreamBasicDescription asbd{};
  asbd.mSampleRate = 48'000;
  asbd.mFormatID = platform::kAudioFormatLinearPCM;
  asbd.mFormatFlags = platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked;
  asbd.mBytesPerPacket = 8;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = 8;
  asbd.mChannelsPerFrame = 1;
  asbd.mBitsPerChannel = 64;
  return platform::CMSampleBuffer::makeRaw(platform::CMAudioFormatDescription::make(asbd), 4,
                                           std::vector<std::byte>(32));
}

class MicrophoneConversionFailureTest : public MicrophoneCaptureFixture,
                                        public ::testing::WithParamInterface<ConversionFailureCase> {
 protected:
  // Hands a buffer to the source the way the output does: to its delegate, on its queue.
  void deliverThroughOutput(platform::CMSampleBufferRef buffer) {
    const auto audioOutput = output();
    ASSERT_NE(audioOutput, nullptr);
    const auto delegate = audioOutput->sampleBufferDelegate();
    ASSERT_NE(delegate, nullptr);
    platform::AVCaptureConnection connection;
    // The synchronous call returns after the delegate has finished, so the captured references
    // stay valid and the test can read the result at once.
    audioOutput->sampleBufferCallbackQueue()->sync(
        [&] { delegate->captureOutput(*audioOutput, std::move(buffer), connection); });
  }
};

TEST_P(MicrophoneConversionFailureTest, OneErrorValueNoChunkAndTheNextBufferAsUsual) {
  build();
  source().startCapturing();
  const auto buffer = GetParam().makeBuffer();
  ASSERT_NE(buffer, nullptr);

  deliverThroughOutput(buffer);
  // Read rather than fixed, so the test does not depend on whether a buffer that fails gets a
  // description line.
  const std::size_t describedByFailure = describedBuffers();

  auto now = received();
  ASSERT_EQ(now.errors.size(), 1U);
  EXPECT_EQ(now.errors[0].kind, GetParam().kind);
  EXPECT_TRUE(now.chunks.empty());

  deliver(chunkSize);
  now = received();
  EXPECT_EQ(now.errors.size(), 1U);
  ASSERT_EQ(now.chunks.size(), 1U);
  // The failed buffer did not come from the device, so the signal has not moved and the first
  // delivery starts at frame 0. It also left no samples behind that would shift this chunk.
  EXPECT_TRUE(continues(now.chunks[0], 0));
  // The failed buffer was the first after the start: the next one is not described.
  EXPECT_EQ(describedBuffers(), describedByFailure);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MicrophoneConversionFailureTest,
    ::testing::Values(
        ConversionFailureCase{"NoFormatDescription", &bufferWithoutDescription,
                              AudioProcessingError::Kind::noSampleBufferDescription},
        ConversionFailureCase{"NoSamplesOfAKnownType", &float64Buffer, AudioProcessingError::Kind::noAudioSamples}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Notifications

struct DisconnectionCase {
  const char* name;
  bool running;
  const char* disconnected;
  // True only when the source is running and the device that goes away is the one it captures
  // from.
  bool inUse;
};

class MicrophoneDisconnectionTest : public MicrophoneCaptureFixture,
                                    public ::testing::WithParamInterface<DisconnectionCase> {};

TEST_P(MicrophoneDisconnectionTest, OnlyTheRunningDeviceInUseIsWarnedAbout) {
  build();
  connect(usbUID);
  if (GetParam().running) source().startCapturing();
  flushMainQueue();
  capture_.clear();

  ASSERT_TRUE(system().disconnectDevice(GetParam().disconnected));
  flushMainQueue();

  const std::string id = GetParam().disconnected;
  std::vector<std::string> expected{"Disconnected capture device with ID " + id};
  // The warning follows the plain line and does not replace it.
  if (GetParam().inUse) expected.push_back("Disconnected device with ID " + id + " that was in use");
  EXPECT_EQ(microphoneLines(), expected);
  EXPECT_EQ(source().isRunning(), GetParam().running);  // nothing is stopped or restarted
}

INSTANTIATE_TEST_SUITE_P(Devices, MicrophoneDisconnectionTest,
                         ::testing::Values(DisconnectionCase{"InUseWhileRunning", true, micUID, true},
                                           DisconnectionCase{"OtherWhileRunning", true, usbUID, false},
                                           DisconnectionCase{"InUseWhileStopped", false, micUID, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(MicrophoneAudioCaptureTest, DeviceNoticesWhoseObjectIsNoDeviceNameNoDevice) {
  build();
  source().startCapturing();
  flushMainQueue();
  capture_.clear();

  auto& center = audioPlatform().notificationCenter();
  const auto notDevice = avError(1, "not a device");
  // The object is an error and not a device, so the identifier stays empty. The trailing space in
  // the expected line is all that is left, and the notice is still logged.
  center.post({platform::AVCaptureDeviceWasDisconnectedNotification, notDevice, {}});
  center.post({platform::AVCaptureDeviceWasConnectedNotification, nullptr, {}});
  connect(usbUID);
  flushMainQueue();

  EXPECT_EQ(microphoneLines(), (std::vector<std::string>{"Disconnected capture device with ID ",
                                                         "Connected capture device ",
                                                         "Connected capture device usb-2"}));
}

TEST_F(MicrophoneAudioCaptureTest, RuntimeErrorIsLoggedWithItsStackOnlyWhenItCarriesAnError) {
  build();
  source().startCapturing();
  flushMainQueue();
  capture_.clear();

  // Fetched before the second session is made, because session() expects exactly one to exist.
  const auto ours = session();
  system().raiseRuntimeError(*ours, nullptr);
  auto other = audioPlatform().avFoundation().makeCaptureSession();
  // The error belongs to another session, so the source must ignore it although the notification
  // has the same name.
  system().raiseRuntimeError(*other, avError(-11819, "Cannot Complete Action"));
  flushMainQueue();
  EXPECT_TRUE(microphoneLines().empty());

  system().raiseRuntimeError(*ours, avError(-11819, "Cannot Complete Action"));
  flushMainQueue();
  const auto lines = microphoneLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "Runtime error during microphone audio capture: Error Domain=AVFoundationErrorDomain Code=-11819 "
            "\"Cannot Complete Action\"");
  // The stack differs from run to run, so only the ends of the string array are checked: an
  // opening bracket with a quote, and a quote with a closing bracket.
  EXPECT_TRUE(lines[1].starts_with("Runtime error stack trace: [\"")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\"]")) << lines[1];
  // microphoneLines() does not tell the level, so the stack line is looked up again as an error.
  EXPECT_EQ(capture_.count(LogLevel::error, TovraProcess::microphoneAudioCapture, lines[1]), 1U);
  EXPECT_TRUE(source().isRunning());
}

// ---- Lifetime

TEST_F(MicrophoneAudioCaptureTest, SourceReleasedWhileRunningGetsNothingMoreAndBreaksNothing) {
  build();
  source().startCapturing();
  deliver(chunkSize);
  // Gives up the fixture's own reference while the session runs. source() must not be used from
  // here on, but received() and the log still can be.
  sharedSource().reset();

  deliver(chunkSize);
  EXPECT_EQ(received().chunks.size(), 1U);
  // The observers outlive the source without using it.
  ASSERT_TRUE(system().disconnectDevice(micUID));
  flushMainQueue();
  // The observer still logs the plain line after the source is gone.
  EXPECT_EQ(microphoneCount(LogLevel::info, "Disconnected capture device with ID mic-1"), 1U);
}

// ---- Errors

TEST(MicrophoneAudioCaptureErrorTest, CasesCarryTheirTextsAndAreRebuiltFromThem) {
  using E = MicrophoneAudioCaptureError;
  // Both directions are checked against these texts, so rewording one also changes which text is
  // turned back into its case.
  const std::vector<std::pair<E, std::string_view>> cases{
      {E::accessDenied, "Access to microphone has not been granted by the user"},
      {E::alreadyRunning, "Capture session is already running"},
      {E::notRunning, "Capture session is not running"},
      {E::noDevicesFound, "No audio capture devices found or available"},
      {E::captureDeviceNotSet, "Capture device could not be set"},
      {E::audioInputNotInitialized, "Audio input could not be initialized"},
      {E::invalidInput, "Audio capture input is not valid"},
      {E::invalidOutput, "Audio capture output is not valid"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(platform::caseText(value), text);
    EXPECT_EQ(platform::caseFromText<E>(text), value) << text;
    const std::system_error thrown(platform::makeErrorCode(value));
    EXPECT_EQ(std::string_view(thrown.what()), text);
    EXPECT_TRUE(platform::isErrorOf<E>(thrown.code()));
  }
  // A near miss and an empty text give no case: the lookup needs the whole text and has no
  // fallback.
  EXPECT_EQ(platform::caseFromText<E>("Capture session is running"), std::nullopt);
  EXPECT_EQ(platform::caseFromText<E>(""), std::nullopt);
}

}  // namespace
}  // namespace tovra::testing
