// The stand-ins written over the backend interface, against a scripted backend where that shows a
// fault most directly: the session's stop as a barrier for its stream, a stream failure as the
// session's runtime error, and the property table's size rules and forwarding.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/BackendCoreAudioHardware.hpp"
#include "Platform/Audio/CFString.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"
#include "Platform/Runtime/Dispatch.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"
#include "RuntimeTestSync.hpp"
#include "ScriptedAudioBackend.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAudioBackend;
using testing::scriptedDevice;
using testing::ScriptedStream;

// The ids differ from each other because the tests tell the devices apart by them: a default
// output read through the property table must come back as 8, and as 9 after the default has
// moved.
constexpr BackendDeviceID micID = 7;
constexpr BackendDeviceID speakerID = 8;
constexpr BackendDeviceID interfaceID = 9;

// Counts buffers and ignores their content. The counter is atomic so that the test's thread can
// read it whichever thread delivers.
class CountingDelegate final : public AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  void captureOutput(AVCaptureOutput&, std::shared_ptr<const CMSampleBuffer>, AVCaptureConnection&) override {
    ++buffers;
  }
  std::atomic<int> buffers{0};
};

class SharedStandInTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the platform first sees a backend without
  // devices and these arrive afterwards through addDevice().
  SharedStandInTest() {
    backend->addDevice(scriptedDevice(micID, "mic", {1}, {}));
    backend->addDevice(scriptedDevice(speakerID, "speaker", {}, {2}));
    // The one device with both directions: two input streams of 2 and 4 channels, and one output
    // stream of 8. The stream configuration sizes and the six-channel check below depend on these
    // lists.
    backend->addDevice(scriptedDevice(interfaceID, "interface", {2, 4}, {8}));
    backend->defaultInput = micID;
    backend->defaultOutput = speakerID;
  }

  // Builds the chain from the mic through the session to the delegate, but leaves the session
  // stopped so that a test can look at the backend before it starts. The output is given a pointer
  // to the fixture's queue, which outlives the sessions that the tests hold as locals.
  std::shared_ptr<AVCaptureSession> wire() {
    auto& av = platform.avFoundation();
    auto session = av.makeCaptureSession();
    session->addInput(av.makeDeviceInput(av.deviceWithUniqueID("mic")));
    auto output = av.makeAudioDataOutput();
    output->setSampleBufferDelegate(delegate, &queue);
    session->addOutput(output);
    return session;
  }

  // Uses EXPECT because a fatal assertion needs a function that returns void. With no stream the
  // result is null, so callers that go on to use it check it first.
  std::shared_ptr<ScriptedStream::Core> onlyStream() {
    const auto streams = backend->streams();
    EXPECT_EQ(streams.size(), 1U);
    return streams.empty() ? nullptr : streams.back();
  }

  // Declared before platform, whose initializer reads it; members are built in the order of their
  // declaration.
  std::shared_ptr<ScriptedAudioBackend> backend = std::make_shared<ScriptedAudioBackend>();
  AudioPlatform platform{backend};
  DispatchQueue queue{"AudioSessionQueue"};
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
};

// ---- The session over a backend stream

TEST_F(SharedStandInTest, StopRunningStopsTheStreamBeforeItReturnsAndNothingIsQueuedAfterIt) {
  // The stream is pushed to by one thread while another stops the session, so the stop has to cope
  // with a hand-over that may be under way at that moment.
  const auto session = wire();
  EXPECT_TRUE(backend->streams().empty()) << "no stream before the session runs";
  session->startRunning();
  const auto stream = onlyStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->kind, BackendStreamKind::input);
  // The single channel matches the one input stream of the mic, which was added with {1}.
  EXPECT_EQ(stream->format, (BackendStreamFormat{48'000.0, 1, true}));

  // The stopped notification (observed synchronously) already finds the stream stopped.
  std::atomic<bool> stoppedBeforeNotice{false};
  // The handler refers to locals of this test, which is why the token is removed before they go
  // out of scope.
  const auto token = platform.notificationCenter().addObserver(
      AVCaptureSessionDidStopRunningNotification, session.get(), nullptr,
      [&](const Notification&) { stoppedBeforeNotice = !stream->running.load(); });

  // The backend delivers from a thread of its own while the test stops the session.
  std::atomic<int> pushed{0};
  // The loop ends when push() finds the stream stopped and returns false, so the join below
  // depends on the session really stopping its stream.
  std::thread hardware([&] {
    const std::vector<float> frames(480, 0.5F);
    while (stream->push(frames)) ++pushed;
  });
  // Three finished pushes show that the stream is in steady use before it is stopped.
  ASSERT_TRUE(testing::waitUntil([&] { return pushed.load() >= 3; }));
  session->stopRunning();
  const int pushedAtStop = pushed.load();
  hardware.join();
  // Buffers may still be on their way to the delegate after the stream has stopped, so the counts
  // are compared once this wait is over.
  ASSERT_TRUE(backend->deliveries().waitUntilDelivered(5s));

  // The core counts a stop when it turns running off, so 1 means that one call ended the stream
  // and repeated calls would not show.
  EXPECT_EQ(stream->stops.load(), 1);
  EXPECT_TRUE(stoppedBeforeNotice.load());
  // Every hand-over that the stream made reached the delegate, and none came after the stop.
  EXPECT_EQ(delegate->buffers.load(), pushed.load());
  EXPECT_EQ(pushed.load(), pushedAtStop);
  platform.notificationCenter().removeObserver(token);
}

// The session stays started while its input is taken away and replaced, so it has to drop the old
// stream and open a new one without a second startRunning().
TEST_F(SharedStandInTest, ExchangingTheInputWhileRunningMovesTheStreamToTheNewDevice) {
  const auto session = wire();
  session->startRunning();
  const auto first = onlyStream();
  for (const auto& input : session->inputs()) session->removeInput(input);
  EXPECT_FALSE(first->running.load()) << "a session without input keeps no stream";
  auto& av = platform.avFoundation();
  session->addInput(av.makeDeviceInput(av.deviceWithUniqueID("interface")));
  // The backend holds streams weakly, but first still owns the old core. The list therefore has
  // two entries, oldest first: the mic's at index 0 and the new one at index 1.
  const auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 2U);
  EXPECT_EQ(streams[1]->device, interfaceID);
  EXPECT_EQ(streams[1]->format.channels, 6U);  // both input streams of the device
  EXPECT_TRUE(streams[1]->running.load());
}

TEST_F(SharedStandInTest, StreamFailureIsTheSessionsRuntimeErrorAndAnObserverMayStopTheSessionInIt) {
  const auto session = wire();
  session->startRunning();
  const auto stream = onlyStream();
  // Filled on the failing thread without a lock; the future being ready orders that write before
  // the reads below.
  std::vector<Notification> raised;
  // Observed on the failing thread itself; stopping from there must neither wait for itself nor
  // deadlock on the session.
  const auto token = platform.notificationCenter().addObserver(
      AVCaptureSessionRuntimeErrorNotification, session.get(), nullptr, [&](const Notification& notification) {
        raised.push_back(notification);
        // fail() holds the hand-over lock and has already cleared running, so a stream stop()
        // reached from here returns at its first check and does not try to lock the mutex again.
        session->stopRunning();
      });
  auto failing = std::async(std::launch::async, [&] {
    stream->fail(BackendFailure{BackendFailure::Kind::deviceLost, "The device went away"});
  });
  ASSERT_EQ(failing.wait_for(5s), std::future_status::ready) << "the failure callback never returned";

  ASSERT_EQ(raised.size(), 1U);
  // The cast brings both sides to the NSObject base, so the comparison is one of object identity.
  EXPECT_EQ(raised[0].object.get(), static_cast<const NSObject*>(session.get()));
  const auto found = raised[0].userInfo.find(AVCaptureSessionErrorKey);
  ASSERT_NE(found, raised[0].userInfo.end());
  // std::any_cast needs the exact stored type; with a pointer to const NSError inside, it would
  // throw and fail the test.
  const auto error = std::any_cast<std::shared_ptr<NSError>>(found->second);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, "AVFoundationErrorDomain");
  EXPECT_EQ(error->code, -11808);
  // The backend's own text has to survive the translation into the session's error, or the cause
  // would be lost to whoever reads it.
  EXPECT_NE(error->description().find("The device went away"), std::string::npos);
  EXPECT_FALSE(session->isRunning());
  platform.notificationCenter().removeObserver(token);
}

// The faults are planned on the backend but show at the platform's surface, each in the form of
// the call it hits: an exception from lockForConfiguration(), a null pointer from defaultDevice().
TEST_F(SharedStandInTest, FaultsArePlannedByNameOnAnyBackend) {
  const auto error = std::make_shared<NSError>("AVFoundationErrorDomain", -11852, "Cannot lock");
  backend->faultPlan().fail(CaptureLayerFaults::lockForConfiguration, "mic", error, 1);
  const auto device = platform.avFoundation().deviceWithUniqueID("mic");
  EXPECT_THROW(device->lockForConfiguration(), NSErrorException);
  EXPECT_NO_THROW(device->lockForConfiguration());  // planned for one call only
  // This fault is given as a status instead of an NSError. The mic is the default input, so a null
  // device can only come from the plan.
  backend->faultPlan().fail(CaptureLayerFaults::defaultDevice, {}, kAudioHardwareUnspecifiedError);
  EXPECT_EQ(platform.avFoundation().defaultDevice(AVMediaType::audio), nullptr);
}

// ---- The property table

constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  // The tests differ in selector and scope; the element stays the main one.
  return {selector, scope, kAudioObjectPropertyElementMain};
}

// Each property is asked for its size, then read with a buffer one byte short, then read in full.
// The size in the table is the expected answer for the first step and the basis of the other two.
TEST_F(SharedStandInTest, EveryPropertyHasItsSizeAndAShortBufferGetsNothingOrWholeIdsOnly) {
  struct Case {
    const char* what;
    AudioObjectID object;
    AudioObjectPropertyAddress where;
    std::uint32_t size;
  };
  // The sizes follow from the fixture: three devices give three ids, and the interface has two
  // input streams and one output stream. The UID counts as one string reference, whatever the
  // length of its text.
  const std::vector<Case> cases{
      {"device list", kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices), 3 * sizeof(AudioObjectID)},
      {"default input", kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultInputDevice), sizeof(AudioObjectID)},
      {"default output", kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice),
       sizeof(AudioObjectID)},
      {"system output", kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultSystemOutputDevice),
       sizeof(AudioObjectID)},
      {"input streams", interfaceID, at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput),
       static_cast<std::uint32_t>(audioBufferListByteSize(2))},
      {"output streams", interfaceID, at(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
       static_cast<std::uint32_t>(audioBufferListByteSize(1))},
      {"UID", micID, at(kAudioDevicePropertyDeviceUID), sizeof(CFStringRef)},
  };
  auto& hardware = platform.coreAudio();
  for (const auto& c : cases) {
    std::uint32_t size = 0;
    ASSERT_EQ(hardware.getPropertyDataSize(c.object, &c.where, 0, nullptr, &size), noErr) << c.what;
    EXPECT_EQ(size, c.size) << c.what;

    // One byte short: a list of ids gets the ids that fit whole, anything else nothing at all.
    std::array<unsigned char, 256> memory{};
    // A byte that still holds the pattern counts as untouched. The array is larger than the
    // largest property here, so memory[c.size] is a valid guard byte behind it.
    memory.fill(0xAB);
    std::uint32_t shortSize = c.size - 1;
    const OSStatus status = hardware.getPropertyData(c.object, &c.where, 0, nullptr, &shortSize, memory.data());
    if (c.where.mSelector == kAudioHardwarePropertyDevices) {
      EXPECT_EQ(status, noErr) << c.what;
      // Three ids take 12 bytes and the buffer offers 11, so two whole ids fit: the size comes
      // back as 8, and the byte at index 8 must still hold the pattern.
      EXPECT_EQ(shortSize, 2 * sizeof(AudioObjectID)) << c.what;
      EXPECT_EQ(memory[2 * sizeof(AudioObjectID)], 0xAB) << c.what << ": wrote past the whole ids";
    } else {
      EXPECT_EQ(status, kAudioHardwareBadPropertySizeError) << c.what;
      // A refused read leaves the caller's size as it was passed in.
      EXPECT_EQ(shortSize, c.size - 1) << c.what;
      EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](unsigned char b) { return b == 0xAB; })) << c.what;
    }

    std::uint32_t fullSize = c.size;
    // The memory needs no refill: the short read changed at most the first two ids, which lie
    // before the guard byte.
    EXPECT_EQ(hardware.getPropertyData(c.object, &c.where, 0, nullptr, &fullSize, memory.data()), noErr) << c.what;
    EXPECT_EQ(fullSize, c.size) << c.what;
    EXPECT_EQ(memory[c.size], 0xAB) << c.what << ": wrote more than its size";
    if (c.where.mSelector == kAudioDevicePropertyDeviceUID) {
      CFStringRef uid = nullptr;
      // Copied out because a byte array promises neither the alignment nor the type of a pointer.
      std::memcpy(&uid, memory.data(), sizeof uid);
      EXPECT_EQ(CFStringToString(uid), "mic");
      // A successful read of the UID hands the caller a reference to release; the refused read
      // above gave none.
      CFRelease(uid);
    }
  }
}

TEST_F(SharedStandInTest, SystemOutputIsTheDefaultOutputAndMadeObjectsAnswerThroughTheirProvider) {
  auto& hardware = platform.coreAudio();
  AudioObjectID value = 0;
  std::uint32_t size = sizeof value;
  const auto systemOutput = at(kAudioHardwarePropertyDefaultSystemOutputDevice);
  ASSERT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, &systemOutput, 0, nullptr, &size, &value), noErr);
  EXPECT_EQ(value, speakerID);
  // Changes the backend without any notification, so the second read gives 9 only if the table
  // asks for the default anew.
  backend->defaultOutput = interfaceID;
  ASSERT_EQ(hardware.getPropertyData(kAudioObjectSystemObject, &systemOutput, 0, nullptr, &size, &value), noErr);
  EXPECT_EQ(value, interfaceID);

  // A tap made by another stand-in answers its own format read; devices do not have that property.
  class TapProperties final : public CoreAudioObjectProperties {
   public:
    // Claims a single id, so the next id up has no owner and can stand for an unknown object
    // below.
    bool hasObject(AudioObjectID id) const override { return id == tap; }
    // The fixed size serves as a marker: reading 40 back shows that the question reached this
    // provider.
    OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*, std::uint32_t* out) override {
      *out = 40;
      return noErr;
    }
    OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress*, std::uint32_t* io, void*) override {
      *io = 40;
      return noErr;
    }
    // Lies above firstMadeObjectID, where made objects have their ids, and so apart from the
    // devices.
    const AudioObjectID tap = CoreAudioHardware::Constants::firstMadeObjectID + 1;
  };
  const auto provider = std::make_shared<TapProperties>();
  platform.addObjectProperties(provider);
  const auto format = at(kAudioTapPropertyFormat);
  EXPECT_EQ(hardware.getPropertyDataSize(provider->tap, &format, 0, nullptr, &size), noErr);
  EXPECT_EQ(size, 40U);
  // A known device without the property and an id that nobody owns give different errors, so a
  // caller can tell a wrong question from a wrong object.
  EXPECT_EQ(hardware.getPropertyDataSize(micID, &format, 0, nullptr, &size), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(hardware.getPropertyDataSize(provider->tap + 1, &format, 0, nullptr, &size), kAudioHardwareBadObjectError);

  // A planned fault is answered before any object is looked at, the provider's included.
  backend->faultPlan().fail(CaptureLayerFaults::getPropertyDataSize,
                            propertyFaultSubject(provider->tap, kAudioTapPropertyFormat), OSStatus{-50});
  // The subject joins object and selector. Without the plan this same call gave noErr and 40, so
  // -50 shows that the fault is looked up first.
  EXPECT_EQ(hardware.getPropertyDataSize(provider->tap, &format, 0, nullptr, &size), -50);
}

}  // namespace
}  // namespace platform
