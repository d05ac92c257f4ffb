// The screen-capture and process-tap stand-ins and the UUID, over the fake backend.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/CFString.hpp"
#include "Platform/Audio/CoreAudioTaps.hpp"
#include "Platform/Audio/SCStream.hpp"
#include "Platform/Audio/ScreenCaptureKit.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"
#include "SystemAudio/FakeAudioBackend.hpp"
#include "SystemAudio/SystemAudioTestSupport.hpp"

namespace tovra::testing {
namespace {

using platform::BackendPermission;
using platform::BackendPermissionState;
using platform::BackendStreamKind;
using Fake = FakeAudioBackend;

TEST(UUIDTest, RandomIdentifiersAreVersionFourAndReadBack) {
  // The third group has to begin with 4, the version digit, and the fourth with 8, 9, A or B, the
  // variant. regex_match covers the whole text, so lower-case digits or anything before or after
  // the identifier would fail too.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const platform::UUID uuid;
    const auto text = uuid.uuidString();
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    // fromString returns an optional, and an empty optional is unequal to any UUID, so a failed
    // parse fails here just as a wrong value does.
    EXPECT_EQ(platform::UUID::fromString(text), uuid);
    seen.insert(text);
  }
  // The set drops repeats, so a size of 100 means that no two of the 100 identifiers were equal.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UUIDTest, TextsOfAnotherShapeNameNoIdentifier) {
  // Reading accepts lower-case digits, although uuidString writes upper-case ones.
  EXPECT_TRUE(platform::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").has_value());
  // Each text breaks one rule of the shape: no characters, no dashes, a last group one digit
  // short, a letter that is not hexadecimal, and a plus sign where the first dash belongs.
  for (const char* text : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                           "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"}) {
    EXPECT_FALSE(platform::UUID::fromString(text).has_value()) << text;
  }
}

// ---- Screen capture.

struct ContentAnswer {
  std::shared_ptr<platform::SCShareableContent> content;
  std::shared_ptr<platform::NSError> error;
  // Taken inside the completion handler, so a test can tell whether the answer came on its own
  // thread.
  std::thread::id thread;
};

// Turns the callback request into a blocking call: the handler fulfils a promise, and get() waits
// for it without a time limit. The handler has to run exactly once, since a second set_value would
// throw. The promise is shared because it cannot be copied, while the handler that captures it may
// have to be.
ContentAnswer requestContent(platform::ScreenCaptureKit& kit) {
  auto promise = std::make_shared<std::promise<ContentAnswer>>();
  auto future = promise->get_future();
  kit.getShareableContentExcludingDesktopWindows(true, true, [promise](auto content, auto error) {
    promise->set_value({std::move(content), std::move(error), std::this_thread::get_id()});
  });
  return future.get();
}

TEST(ScreenCaptureKitTest, ContentRequestAnswersOnAnotherThreadByPermission) {
  struct Case {
    const char* name;
    BackendPermissionState state;
    bool answer;
    bool expectContent;
  };
  // In the decided rows the user's answer contradicts the state: granted goes with a refusal,
  // denied and restricted with an agreement. The expected result follows the state there, which
  // shows that the answer counts only while the permission is undecided.
  const Case cases[] = {
      {"granted", BackendPermissionState::granted, false, true},
      {"denied", BackendPermissionState::denied, true, false},
      {"restricted", BackendPermissionState::restricted, true, false},
      {"undecided, user agrees", BackendPermissionState::undecided, true, true},
      {"undecided, user refuses", BackendPermissionState::undecided, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<Fake>();
    backend->setPermission(BackendPermission::screenCapture, c.state);
    backend->setPermissionAnswer(c.answer, true);
    // One application has a bundle identifier and the other has none, so the test sees both forms
    // come through in the order given.
    backend->setApplications({{10, "Dock", "com.apple.dock"}, {11, "Helper", std::nullopt}});
    platform::ScreenCaptureKit kit(backend);
    const auto answer = requestContent(kit);
    EXPECT_NE(answer.thread, std::this_thread::get_id());
    if (c.expectContent) {
      ASSERT_TRUE(answer.content);
      EXPECT_FALSE(answer.error);
      // The test sets no displays, so this is what the fake offers by itself: a single display
      // 1920 wide.
      ASSERT_EQ(answer.content->displays().size(), 1u);
      EXPECT_EQ(answer.content->displays()[0]->width(), 1920u);
      ASSERT_EQ(answer.content->applications().size(), 2u);
      EXPECT_EQ(answer.content->applications()[0]->bundleIdentifier(), "com.apple.dock");
      EXPECT_FALSE(answer.content->applications()[1]->bundleIdentifier().has_value());
    } else {
      EXPECT_FALSE(answer.content);
      ASSERT_TRUE(answer.error);
      // Denied, restricted and refused when asked give the same domain and code, so a caller
      // cannot tell them apart by the error.
      EXPECT_EQ(answer.error->domain, "com.apple.ScreenCaptureKit.SCStreamErrorDomain");
      EXPECT_EQ(answer.error->code, -3801);
    }
    // Asked after the request, when an undecided permission has been settled by the answer: true
    // once the user agreed, false once the user refused.
    EXPECT_EQ(kit.CGPreflightScreenCaptureAccess(), c.expectContent);
  }
}

TEST(ScreenCaptureKitTest, PlannedContentFaultsGiveTheErrorOrNothingAtAll) {
  auto backend = std::make_shared<Fake>();
  platform::ScreenCaptureKit kit(backend);
  auto planned = std::make_shared<platform::NSError>("SomeDomain", 7, "went wrong");
  // The last argument limits the fault to one call. That is why the next fault can be planned on
  // the same backend and the final request succeeds.
  backend->faultPlan().fail("getShareableContent", "", planned, 1);
  const auto failed = requestContent(kit);
  EXPECT_FALSE(failed.content);
  // Compares pointers: the handler receives the planned error object itself, not a copy with the
  // same contents.
  EXPECT_EQ(failed.error, planned);

  // A planned null error still stops the request from giving content, so the handler gets neither
  // of the two. Callers have to cope with that third outcome.
  backend->faultPlan().fail("getShareableContent", "", std::shared_ptr<platform::NSError>{}, 1);
  const auto neither = requestContent(kit);
  EXPECT_FALSE(neither.content);
  EXPECT_FALSE(neither.error);

  EXPECT_TRUE(requestContent(kit).content);
}

// Counts what one output receives, and on which thread.
class CountingOutput final : public platform::SCStreamOutput {
 public:
  // Outputs may be registered on a concurrent queue, so the lists are filled under the lock. The
  // counter goes last: whoever has waited for n calls finds at least n entries in both lists.
  void stream(platform::SCStream&, const platform::CMSampleBufferRef& buffer, platform::SCStreamOutputType type) override {
    const std::lock_guard lock(mutex);
    buffers.push_back(buffer);
    types.push_back(type);
    counter.add();
  }
  std::mutex mutex;
  std::vector<platform::CMSampleBufferRef> buffers;
  std::vector<platform::SCStreamOutputType> types;
  platform::testing::EventCounter counter;
};

// Runs a start or stop and blocks until its completion handler has been called. The result is null
// on success, so EXPECT_FALSE around it means that the call worked and EXPECT_TRUE that it failed.
std::shared_ptr<platform::NSError> await(const std::function<void(platform::SCStream::CompletionHandler)>& call) {
  auto promise = std::make_shared<std::promise<std::shared_ptr<platform::NSError>>>();
  auto future = promise->get_future();
  call([promise](std::shared_ptr<platform::NSError> error) { promise->set_value(std::move(error)); });
  return future.get();
}

TEST(SCStreamTest, AudioIsTheDefaultOutputsLoopbackInTheConfiguredFormatAndScreenFramesFollowTheInterval) {
  auto backend = std::make_shared<Fake>();
  platform::ScreenCaptureKit kit(backend);
  platform::SCStreamConfiguration configuration;
  configuration.setWidth(2);
  configuration.setHeight(2);
  configuration.setMinimumFrameInterval(platform::CMTimeMake(1, 10));  // 4,800 frames at 48 kHz
  configuration.setCapturesAudio(true);
  configuration.setSampleRate(48'000);
  configuration.setChannelCount(1);
  auto stream = kit.makeStream(nullptr, configuration, {});
  auto screen = std::make_shared<CountingOutput>();
  auto audio = std::make_shared<CountingOutput>();
  platform::DispatchQueue queue("test.outputs");
  // Both outputs share one serial queue, so a single empty sync further down waits for the screen
  // and the audio hand-overs together.
  ASSERT_TRUE(stream->addStreamOutput(screen, platform::SCStreamOutputType::screen, queue, nullptr));
  ASSERT_TRUE(stream->addStreamOutput(audio, platform::SCStreamOutputType::audio, queue, nullptr));
  EXPECT_FALSE(await([&](auto done) { stream->startCapture(std::move(done)); }));
  ASSERT_EQ(backend->openedFormats().size(), 1u);
  // The loopback is opened with the configured rate and channel count, here 48 kHz and one
  // channel, and not with the format of the device.
  EXPECT_EQ(backend->openedFormats()[0], (platform::BackendStreamFormat{48'000.0, 1, true}));

  // deliver returns how many running streams took the frames. Twenty rounds of 480 give 9,600
  // frames in total.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, 480), 1u);
  // The audio has to be in before the stop, so that the counts below don't depend on what a stop
  // does with buffers still queued.
  ASSERT_TRUE(audio->counter.waitFor(20));
  EXPECT_FALSE(await([&](auto done) { stream->stopCapture(std::move(done)); }));
  EXPECT_EQ(backend->runningStreamCount(BackendStreamKind::loopback), 0u);
  // An empty job on the serial queue returns only after the jobs queued before it. From here on
  // the lists no longer change, and the test reads them without taking the lock.
  queue.sync([] {});

  // One frame at the first hand-over, then one once 4,800 more frames have passed: the 11th.
  EXPECT_EQ(screen->counter.value(), 2u);
  // Screen frames carry no format description, and a receiver that treats them as audio would find
  // nothing to convert.
  for (const auto& frame : screen->buffers) EXPECT_EQ(frame->formatDescription(), nullptr);
  ASSERT_EQ(audio->buffers.size(), 20u);
  for (std::size_t i = 0; i < audio->buffers.size(); ++i) {
    const auto& buffer = *audio->buffers[i];
    ASSERT_NE(buffer.formatDescription(), nullptr);
    EXPECT_EQ(buffer.formatDescription()->streamBasicDescription().mSampleRate, 48'000.0);
    ASSERT_EQ(buffer.numSamples(), 480);
    float first = 0;
    // The plane is raw bytes, so the sample is copied out instead of being read through a cast
    // pointer.
    std::memcpy(&first, buffer.plane(0).data(), sizeof first);
    // The fake writes the running frame number as the sample value. Buffer 0 thus begins with 0,
    // buffer 1 with 480 and buffer 19 with 9,120; a lost or swapped buffer would show at once.
    EXPECT_EQ(first, static_cast<float>(i * 480));  // in capture order
  }
}

TEST(SCStreamTest, RefusalsAndFailuresComeFromThePlanAndTheStreamState) {
  auto backend = std::make_shared<Fake>();
  platform::ScreenCaptureKit kit(backend);
  platform::SCStreamConfiguration configuration;
  configuration.setCapturesAudio(true);
  auto stream = kit.makeStream(nullptr, configuration, {});
  auto output = std::make_shared<CountingOutput>();

  // The subject names the kind of output. The screen output added first therefore goes through,
  // and the fault waits for the audio output.
  backend->faultPlan().fail("addStreamOutput", "audio", std::make_shared<platform::NSError>("D", 1, "no"), 1);
  std::shared_ptr<platform::NSError> refusal;
  EXPECT_TRUE(stream->addStreamOutput(output, platform::SCStreamOutputType::screen, platform::DispatchQueue::global(), &refusal));
  EXPECT_FALSE(stream->addStreamOutput(output, platform::SCStreamOutputType::audio, platform::DispatchQueue::global(), &refusal));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->domain, "D");
  EXPECT_EQ(stream->outputCount(platform::SCStreamOutputType::screen), 1u);
  // A refused output is not registered, while the screen output accepted earlier stays.
  EXPECT_EQ(stream->outputCount(platform::SCStreamOutputType::audio), 0u);

  // The stream has not been started, so it refuses by its own state here, without any planned
  // fault.
  const auto stopIdle = await([&](auto done) { stream->stopCapture(std::move(done)); });
  ASSERT_TRUE(stopIdle);
  EXPECT_EQ(stopIdle->code, platform::SCStreamErrorAttemptToStopStreamState);

  // A fault can be planned as a plain status as well; the completion handler still gets an error
  // object. The failed start leaves the stream idle, so the same stream can be started again.
  backend->faultPlan().fail("startCapture", "", platform::OSStatus{-50}, 1);
  EXPECT_TRUE(await([&](auto done) { stream->startCapture(std::move(done)); }));
  EXPECT_FALSE(stream->isCapturing());

  EXPECT_FALSE(await([&](auto done) { stream->startCapture(std::move(done)); }));
  // A second start is refused with its own code and does not disturb the running capture.
  const auto again = await([&](auto done) { stream->startCapture(std::move(done)); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, platform::SCStreamErrorAttemptToStartStreamState);

  // After a failed stop the stream still counts as capturing and its loopback keeps running, so a
  // caller must not take the capture as ended.
  backend->faultPlan().fail("stopCapture", "", platform::OSStatus{-50}, 1);
  EXPECT_TRUE(await([&](auto done) { stream->stopCapture(std::move(done)); }));
  EXPECT_TRUE(stream->isCapturing());
  EXPECT_EQ(backend->runningStreamCount(BackendStreamKind::loopback), 1u);
}

TEST(SCStreamTest, OutputsAreHeldWeaklyAndNothingReachesAGoneOutput) {
  auto backend = std::make_shared<Fake>();
  platform::ScreenCaptureKit kit(backend);
  platform::SCStreamConfiguration configuration;
  configuration.setCapturesAudio(true);
  auto stream = kit.makeStream(nullptr, configuration, {});
  auto output = std::make_shared<CountingOutput>();
  // Watches the output without keeping it alive. Once the test gives up its own pointer, the weak
  // one has expired only if neither the stream nor the queue holds a strong one.
  std::weak_ptr<CountingOutput> watch = output;
  platform::DispatchQueue queue("test.outputs");
  ASSERT_TRUE(stream->addStreamOutput(output, platform::SCStreamOutputType::audio, queue, nullptr));
  ASSERT_FALSE(await([&](auto done) { stream->startCapture(std::move(done)); }));
  output.reset();
  EXPECT_TRUE(watch.expired());
  // The loopback itself runs on and still takes the frames; it is only the hand-over to the output
  // that falls away.
  EXPECT_EQ(backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, 480), 1u);
  // Lets any hand-over already queued run out while the stream still exists, so one that reached
  // the gone output would show before the stream is released.
  queue.sync([] {});
  stream.reset();  // a running stream stops its loopback as it goes
  EXPECT_EQ(backend->runningStreamCount(BackendStreamKind::loopback), 0u);
}

// ---- Process taps.

class TapsTest : public ::testing::Test {
 protected:
  // Declared before the taps because members are initialised in the order of declaration and the
  // taps are built from this pointer.
  std::shared_ptr<Fake> backend = std::make_shared<Fake>();
  platform::CoreAudioTaps taps{backend};

  // Makes a tap that excludes no process. The check is an EXPECT because gtest's ASSERT macros
  // return without a value and so don't compile in a function that returns one.
  platform::AudioObjectID makeTap() {
    auto description = platform::CATapDescription::stereoGlobalTapButExcludeProcesses({});
    platform::AudioObjectID id = 0;
    EXPECT_EQ(taps.AudioHardwareCreateProcessTap(&description, &id), platform::noErr);
    return id;
  }

  // Makes a device with the speakers as its main device and one tap entry. The UID has to differ
  // from that of each live aggregate device, as a repeated one is refused.
  platform::AudioObjectID makeAggregate(const std::string& uid) {
    platform::PropertyListDictionary description{
        {"uid", uid},
        {"master", Fake::Constants::speakersUID},
        {"taps", platform::PropertyListValue::Array{{{"uid", "T"}, {"drift", true}}}},
    };
    platform::AudioObjectID id = 0;
    EXPECT_EQ(taps.AudioHardwareCreateAggregateDevice(description, &id), platform::noErr);
    return id;
  }
};

TEST_F(TapsTest, TheTapFormatIsStereoPlanarFloatAtTheOutputDevicesRate) {
  const auto tap = makeTap();
  EXPECT_GE(tap, platform::CoreAudioHardware::Constants::firstMadeObjectID);
  EXPECT_TRUE(taps.hasObject(tap));
  const platform::AudioObjectPropertyAddress address{platform::kAudioTapPropertyFormat,
                                                     platform::kAudioObjectPropertyScopeGlobal, 0};
  std::uint32_t size = 0;
  // The usual two steps of a property read: ask for the size first, then pass it in with a buffer
  // of that size.
  ASSERT_EQ(taps.getPropertyDataSize(tap, &address, &size), platform::noErr);
  ASSERT_EQ(size, sizeof(platform::AudioStreamBasicDescription));
  platform::AudioStreamBasicDescription format{};
  ASSERT_EQ(taps.getPropertyData(tap, &address, &size, &format), platform::noErr);
  // The rate is taken from the speakers, and the last argument, false, asks for one buffer per
  // channel instead of interleaved samples.
  EXPECT_EQ(format, platform::makeLinearPCMDescription(platform::PCMSampleType::float32, Fake::Constants::speakersRate,
                                                       2, false));

  // Four bytes cannot hold the description, so the read is refused with a size error and not cut
  // short.
  std::uint32_t small = 4;
  EXPECT_EQ(taps.getPropertyData(tap, &address, &small, &format), platform::kAudioHardwareBadPropertySizeError);
  const platform::AudioObjectPropertyAddress other{platform::kAudioHardwarePropertyDevices,
                                                   platform::kAudioObjectPropertyScopeGlobal, 0};
  // The size is still that of the full description, so this error and the next come from the
  // property and the object alone: a live tap without such a property, then an id that was not
  // given out.
  EXPECT_EQ(taps.getPropertyData(tap, &other, &size, &format), platform::kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(taps.getPropertyData(tap + 100, &address, &size, &format), platform::kAudioHardwareBadObjectError);
}

TEST_F(TapsTest, EveryCallReturnsThePlannedStatus) {
  const auto tap = makeTap();
  const auto device = makeAggregate("A");
  platform::DispatchQueue queue("test.io");
  platform::AudioDeviceIOProcID proc = 0;
  // The start, stop and destroy rows need an existing block id. This call runs before any fault is
  // planned, so it succeeds.
  ASSERT_EQ(taps.AudioDeviceCreateIOProcIDWithBlock(&proc, device, &queue, [](auto...) {}), platform::noErr);
  // The fault plan knows an object by its id written as text. The calls that make a tap or an
  // aggregate device have no object yet and use an empty subject.
  const auto tapText = std::to_string(tap);
  const auto deviceText = std::to_string(device);
  struct Case {
    const char* call;
    std::string subject;
    std::function<platform::OSStatus()> run;
  };
  platform::CATapDescription description = platform::CATapDescription::stereoGlobalTapButExcludeProcesses({});
  platform::AudioObjectID id = 0;
  // The destroy rows for the tap and the device stand before rows that still use the device. This
  // order works only because a planned failure leaves the object as it was.
  const Case cases[] = {
      {"AudioHardwareCreateProcessTap", "", [&] { return taps.AudioHardwareCreateProcessTap(&description, &id); }},
      {"AudioHardwareDestroyProcessTap", tapText, [&] { return taps.AudioHardwareDestroyProcessTap(tap); }},
      {"AudioHardwareCreateAggregateDevice", "",
       [&] { return taps.AudioHardwareCreateAggregateDevice({{"uid", "B"}}, &id); }},
      {"AudioHardwareDestroyAggregateDevice", deviceText, [&] { return taps.AudioHardwareDestroyAggregateDevice(device); }},
      {"AudioDeviceCreateIOProcIDWithBlock", deviceText,
       [&] {
         platform::AudioDeviceIOProcID other = 0;
         return taps.AudioDeviceCreateIOProcIDWithBlock(&other, device, &queue, [](auto...) {});
       }},
      {"AudioDeviceStart", deviceText, [&] { return taps.AudioDeviceStart(device, proc); }},
      {"AudioDeviceStop", deviceText, [&] { return taps.AudioDeviceStop(device, proc); }},
      {"AudioDeviceDestroyIOProcID", deviceText, [&] { return taps.AudioDeviceDestroyIOProcID(device, proc); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Planned afresh for each row and for one call only, so no fault is left over for the next
    // row.
    backend->faultPlan().fail(c.call, c.subject, platform::OSStatus{-77}, 1);
    EXPECT_EQ(c.run(), -77);
  }
  // After eight failed calls there is still one of each: the failed creations made nothing, and
  // the failed destructions removed nothing.
  EXPECT_EQ(taps.liveTapCount(), 1u);
  EXPECT_EQ(taps.liveAggregateDeviceCount(), 1u);
  EXPECT_EQ(taps.liveIOProcCount(), 1u);
  // Device "A" is still alive, so its UID is taken. A description without a UID is refused with
  // the same status.
  EXPECT_EQ(taps.AudioHardwareCreateAggregateDevice({{"uid", "A"}}, &id), platform::kAudioHardwareIllegalOperationError);
  EXPECT_EQ(taps.AudioHardwareCreateAggregateDevice({{"name", "no uid"}}, &id),
            platform::kAudioHardwareIllegalOperationError);
}

TEST_F(TapsTest, AStartedBlockGetsPlanarStereoOnItsQueueUntilItsStopReturns) {
  makeTap();
  const auto device = makeAggregate("A");
  platform::DispatchQueue queue("test.io");
  struct Seen {
    std::mutex mutex;
    std::vector<float> left;
    std::vector<float> right;
    // Combined with each call's result by "and", so a single call on another queue turns it false
    // for good.
    bool onQueue = true;
    platform::testing::EventCounter calls;
  };
  auto seen = std::make_shared<Seen>();
  platform::AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(taps.AudioDeviceCreateIOProcIDWithBlock(
                &proc, device, &queue,
                [seen, &queue](const platform::AudioTimeStamp*, const platform::AudioBufferList* input,
                               const platform::AudioTimeStamp*, platform::AudioBufferList* output,
                               const platform::AudioTimeStamp*) {
                  const std::lock_guard lock(seen->mutex);
                  seen->onQueue = seen->onQueue && queue.isCurrent();
                  // The device gives the block no buffers to play into, but the output list itself
                  // is there and can be read.
                  EXPECT_EQ(output->mNumberBuffers, 0u);
                  // One buffer per channel. On a mismatch ASSERT leaves the block before the
                  // second buffer is touched.
                  ASSERT_EQ(input->mNumberBuffers, 2u);
                  const auto buffers = platform::audioBuffers(*input);
                  const auto* left = static_cast<const float*>(buffers[0].mData);
                  const auto* right = static_cast<const float*>(buffers[1].mData);
                  // The size is in bytes, so it is divided by the four bytes of a float: the first
                  // hand-over of 3 frames has 12 bytes in each buffer.
                  seen->left.insert(seen->left.end(), left, left + buffers[0].mDataByteSize / sizeof(float));
                  seen->right.insert(seen->right.end(), right, right + buffers[1].mDataByteSize / sizeof(float));
                  seen->calls.add();
                }),
            platform::noErr);
  EXPECT_EQ(backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, 10), 0u);  // not started
  ASSERT_EQ(taps.AudioDeviceStart(device, proc), platform::noErr);
  ASSERT_EQ(backend->openedFormats().back(), (platform::BackendStreamFormat{Fake::Constants::speakersRate, 2, false}));
  // Hand-overs of different sizes, 3 and then 2 frames, show that the block takes the frame count
  // from the buffers and that the numbering runs on between calls.
  EXPECT_EQ(backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, 3), 1u);
  EXPECT_EQ(backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, 2), 1u);
  ASSERT_TRUE(seen->calls.waitFor(2));
  ASSERT_EQ(taps.AudioDeviceStop(device, proc), platform::noErr);
  // Stopping the device's only started block also ends the loopback below it.
  EXPECT_EQ(backend->runningStreamCount(BackendStreamKind::loopback), 0u);
  queue.sync([] {});
  const std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->onQueue);
  EXPECT_EQ(seen->left, countingRun(0, 5));
  // For frame n the fake puts n on the left and -(n + 1) on the right. The two sides thus differ
  // even at frame 0, and swapped channels would be noticed.
  EXPECT_EQ(seen->right, (std::vector<float>{-1, -2, -3, -4, -5}));
  EXPECT_EQ(seen->calls.value(), 2u);
  // Taken down in reverse order of making: first the block, then the device it belongs to. The tap
  // is left to the fixture and is not part of the sum below.
  EXPECT_EQ(taps.AudioDeviceDestroyIOProcID(device, proc), platform::noErr);
  EXPECT_EQ(taps.AudioHardwareDestroyAggregateDevice(device), platform::noErr);
  EXPECT_EQ(taps.liveIOProcCount() + taps.liveAggregateDeviceCount(), 0u);
}

TEST_F(TapsTest, AnAggregateDeviceAnswersItsUID) {
  const auto device = makeAggregate("agg-uid");
  const platform::AudioObjectPropertyAddress address{platform::kAudioDevicePropertyDeviceUID,
                                                     platform::kAudioObjectPropertyScopeGlobal, 0};
  platform::CFStringRef uid = nullptr;
  // The value of this property is a string reference, so the size is that of the pointer and not
  // the length of the text.
  std::uint32_t size = sizeof uid;
  ASSERT_EQ(taps.getPropertyData(device, &address, &size, &uid), platform::noErr);
  EXPECT_EQ(platform::CFStringToString(uid), "agg-uid");
  // The reader owns the reference that a UID read returns and has to release it.
  platform::CFRelease(uid);
}

}  // namespace
}  // namespace tovra::testing
