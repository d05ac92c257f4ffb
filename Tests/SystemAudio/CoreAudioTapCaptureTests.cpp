// The process-tap system-audio source over the taps stand-in, a property view and the fake backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Capturing/SystemAudioCapture/CoreAudioTapCapture.hpp"
#include "Platform/Audio/CoreAudioTaps.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "SystemAudio/FakeAudioBackend.hpp"
#include "SystemAudio/FakeCoreAudioHardware.hpp"
#include "SystemAudio/SystemAudioTestSupport.hpp"

namespace tovra::testing {
namespace {

using Error = CoreAudioTapCaptureError;
using platform::BackendStreamKind;
using Fake = FakeAudioBackend;

// Ids are handed out in ascending order. The first start gives its tap firstID and its aggregate
// device firstID + 1, and a start that prepares anew after a stop gets firstID + 2 and firstID +
// 3.
constexpr platform::AudioObjectID firstID = platform::CoreAudioHardware::Constants::firstMadeObjectID;
constexpr platform::OSStatus unspecified = platform::kAudioHardwareUnspecifiedError;  // 'what'

// The expected log lines that several tests share. Lines that carry an id or a status are built
// where they are needed.
const LoggedLine startingLine{LogLevel::info, "Starting global audio tap capture"};
const LoggedLine preparingLine{LogLevel::info, "Preparing core audio global tap capture"};
const LoggedLine stoppingLine{LogLevel::info, "Stopping global audio tap capture"};
const LoggedLine tearingDownLine{LogLevel::info, "Tearing down global audio tap capture"};
const LoggedLine tornDownLine{LogLevel::info, "Global audio tap capture stopped and torn down"};
const LoggedLine startedLine{LogLevel::info, "Global audio tap capture started successfully"};

struct Rig {
  // Hands frames to the aggregate device's loopback; the I/O block then runs on the source's queue.
  void deliver(std::uint32_t frames) {
    backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, frames);
  }
  std::vector<LoggedLine> lines() const { return linesOf(capture, TovraProcess::systemAudioCapture); }
  Rig() = default;
  ~Rig() { release(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Releases the source and waits until its release has ended: the last reference may be an I/O
  // block's, which then releases the source on its queue, and its lines must not reach the next test.
  bool release() {
    // Makes a second call a no-op, so a test can release explicitly and still leave the destructor
    // to call this again.
    if (!source) return true;
    const auto count = [this](const LoggedLine& line) {
      return capture.count(line.level, TovraProcess::systemAudioCapture, line.message);
    };
    // Has to be read before the reset. A failed start may leave a tap behind in a source that is
    // not running, and releasing that source logs a teardown as well.
    const bool tearsDown = source->isRunning() || taps->liveTapCount() > 0;
    // Earlier stops may have logged the same lines, so the wait compares with the counts from
    // before: with one stop line already there, it waits for a second.
    const auto stopping = count(stoppingLine);
    const auto tornDown = count(tornDownLine);
    source.reset();
    return platform::testing::waitUntil(
        [&] { return count(stoppingLine) > stopping && (!tearsDown || count(tornDownLine) > tornDown); });
  }
  // In the order taps, aggregate devices, I/O procs, so {1, 1, 0} means that just the proc is
  // absent.
  std::vector<std::size_t> liveObjects() const {
    return {taps->liveTapCount(), taps->liveAggregateDeviceCount(), taps->liveIOProcCount()};
  }

  std::shared_ptr<Fake> backend = std::make_shared<Fake>();
  std::shared_ptr<platform::CoreAudioTaps> taps = std::make_shared<platform::CoreAudioTaps>(backend);
  FakeCoreAudioHardware hardware{backend, *taps};
  LogCapture capture;
  std::shared_ptr<CoreAudioTapCapture> source = CoreAudioTapCapture::create(taps, hardware);
  ChunkRecorder recorder{*source};
};


std::vector<std::string> messages(const std::vector<LoggedLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.message);
  return texts;
}

std::string numbered(const char* message, std::uint64_t number) { return message + std::to_string(number); }

TEST(CoreAudioTapCaptureStartTest, MakesATapAnAggregateDeviceOnTheDefaultOutputAndAnIOProc) {
  Rig rig;
  rig.source->startCapturing();
  EXPECT_TRUE(rig.source->isRunning());

  const auto lines = rig.lines();
  // An assertion rather than an expectation, as the indexing below needs all six lines.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], startingLine);
  EXPECT_EQ(lines[1], preparingLine);
  EXPECT_EQ(lines[2], (LoggedLine{LogLevel::info, numbered("Created process tap #", firstID)}));
  EXPECT_EQ(lines[3], (LoggedLine{LogLevel::info, numbered("Created aggregate device #", firstID + 1)}));
  // The beginning and the stream details are checked separately, which leaves the rest of the
  // format's description open.
  EXPECT_TRUE(lines[4].message.starts_with("Using audio format: <AVAudioFormat ")) << lines[4].message;
  EXPECT_NE(lines[4].message.find("2 ch,  44100 Hz, Float32, deinterleaved"), std::string::npos) << lines[4].message;
  EXPECT_EQ(lines[5], startedLine);

  const auto tap = rig.taps->tapDescription(firstID);
  ASSERT_TRUE(tap);
  // An exclusive tap takes in every process except the listed ones, so exclusive with an empty
  // list means the whole system's sound.
  EXPECT_TRUE(tap->isExclusive());
  EXPECT_FALSE(tap->isMono());
  EXPECT_TRUE(tap->processes().empty());
  EXPECT_EQ(tap->muteBehavior(), platform::CATapMuteBehavior::unmuted);

  const auto description = rig.taps->aggregateDeviceDescription(firstID + 1);
  ASSERT_TRUE(description);
  // The eight keys are all checked below, so this count makes an additional key fail the test.
  ASSERT_EQ(description->size(), 8u);
  const auto text = [&](const char* key) { return *description->at(key).stringValue(); };
  const auto flag = [&](const char* key) { return *description->at(key).boolValue(); };
  // The identifier is not known in advance. It has to parse as a UUID, and the device's name has
  // to be built from it.
  const std::string uid = text("uid");
  EXPECT_TRUE(platform::UUID::fromString(uid).has_value()) << uid;
  EXPECT_EQ(text("name"), "GlobalTap-" + uid);
  EXPECT_EQ(text("master"), Fake::Constants::speakersUID);
  EXPECT_TRUE(flag("private"));
  EXPECT_FALSE(flag("stacked"));
  EXPECT_TRUE(flag("tapautostart"));
  const platform::PropertyListValue::Array subDevices{{{"uid", Fake::Constants::speakersUID}}};
  EXPECT_EQ(*description->at("subdevices").arrayValue(), subDevices);
  // The tap list refers to the tap by its own UUID, which ties the aggregate device to the tap
  // made just before it.
  const platform::PropertyListValue::Array tapList{{{"drift", true}, {"uid", tap->uuid().uuidString()}}};
  EXPECT_EQ(*description->at("taps").arrayValue(), tapList);
  EXPECT_NE(tap->uuid().uuidString(), uid);

  EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(rig.backend->openedFormats().back(),
            (platform::BackendStreamFormat{Fake::Constants::speakersRate, 2, false}));
}

// Chunks hold 512 samples. Two deliveries of 300 make 600, so one chunk goes out and 88 samples
// stay behind. After the restart, 424 more complete the second chunk, since 88 + 424 = 512.
TEST(CoreAudioTapCaptureSamplesTest, TheFirstChannelOnlyAndTheRemainderLeadsTheNextRun) {
  Rig rig;
  rig.source->startCapturing();
  rig.deliver(300);
  rig.deliver(300);
  ASSERT_TRUE(rig.recorder.waitFor(1));
  EXPECT_EQ(rig.recorder.chunks()[0], countingRun(0, 512));  // channel 1 carries negative values

  // Fetched before the stop, which destroys the device and its description with it.
  const auto firstName = rig.taps->aggregateDeviceDescription(firstID + 1)->at("name");
  rig.source->stopCapturing();
  rig.capture.clear();
  rig.source->startCapturing();  // a new tap, aggregate device and proc; the loopback counts from 0
  const auto lines = messages(rig.lines());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], numbered("Created process tap #", firstID + 2));
  EXPECT_EQ(lines[3], numbered("Created aggregate device #", firstID + 3));
  EXPECT_NE(rig.taps->aggregateDeviceDescription(firstID + 3)->at("name"), firstName);
  rig.deliver(424);
  ASSERT_TRUE(rig.recorder.waitFor(2));
  // Samples 512 to 599 of the first run come first, then 0 to 423 of the second, which shows that
  // a stop does not discard the remainder.
  EXPECT_EQ(rig.recorder.chunks()[1], joined(countingRun(512, 88), countingRun(0, 424)));
  EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(CoreAudioTapCaptureSamplesTest, AnInputOfNoFramesIsLoggedAndSendsNothing) {
  Rig rig;
  rig.source->startCapturing();
  rig.deliver(0);
  // The I/O block runs on the source's queue, so the line can appear some time after deliver
  // returns.
  ASSERT_TRUE(rig.capture.waitFor("No float channel data available"));
  // Logged under the audio processing label, which is why the rig's lines(), limited to the
  // capture label, is not used here.
  EXPECT_EQ(rig.capture.count(LogLevel::error, TovraProcess::audioProcessing, "No float channel data available"), 1u);
  rig.deliver(512);
  ASSERT_TRUE(rig.recorder.waitFor(1));
  EXPECT_EQ(rig.recorder.chunks().size(), 1u);
  // The chunk begins at 0 and is complete, so the empty input neither added samples nor disturbed
  // the buffer.
  EXPECT_EQ(rig.recorder.chunks()[0], countingRun(0, 512));
}

// Each case runs twice with a fresh rig: first to see what the failed start leaves and that
// releasing the source removes it, then to see that a second start succeeds once the cause is
// gone.
TEST(CoreAudioTapCaptureStartTest, EachFailureEndsTheStartAndNothingItLeavesOutlivesTheSource) {
  const std::string tapText = std::to_string(firstID);
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    Error error;
    // Messages are compared as prefixes, so an entry may stop where the variable part begins, as
    // the format line does.
    std::vector<LoggedLine> lines;
    std::vector<std::size_t> left;  // taps, aggregate devices, procs
    // True for the failures that come after the aggregate device and the format are ready. The
    // retry then keeps the tap it has instead of making another.
    bool retryReusesPreparation;
  };
  const auto created = LoggedLine{LogLevel::info, numbered("Created process tap #", firstID)};
  const auto createdDevice = LoggedLine{LogLevel::info, numbered("Created aggregate device #", firstID + 1)};
  // Builds the arrangement that makes one named call fail. The subject narrows it to one object,
  // such as "1" or "2" for the property reads; empty names none.
  const auto plan = [](const char* call, std::string subject = {}) {
    return [call, subject](Rig& rig) { rig.backend->faultPlan().fail(call, subject, unspecified); };
  };
  // The cases follow the order of a start, so what is left grows from {0, 0, 0} through {1, 0, 0}
  // and {1, 1, 0} to {1, 1, 1}. The failed property reads add no log line of their own; the thrown
  // error alone reports them.
  const Case cases[] = {
      {"tap not created", plan("AudioHardwareCreateProcessTap"), Error::tapCreationFailed,
       {startingLine, preparingLine, {LogLevel::error, numbered("Failed to create global audio tap: ", unspecified)}},
       {0, 0, 0}, false},
      {"default output not read", plan("AudioObjectGetPropertyData", "1"), Error::dataReadError,
       {startingLine, preparingLine, created}, {1, 0, 0}, false},
      {"no default output device", [](Rig& rig) { rig.backend->setDefaultOutputDevice(0); }, Error::dataReadError,
       {startingLine, preparingLine, created}, {1, 0, 0}, false},
      {"output UID not read", plan("AudioObjectGetPropertyDataSize", "2"), Error::dataReadError,
       {startingLine, preparingLine, created}, {1, 0, 0}, false},
      {"tap format not read", plan("AudioObjectGetPropertyData", tapText), Error::dataReadError,
       {startingLine, preparingLine, created}, {1, 0, 0}, false},
      {"aggregate device not created", plan("AudioHardwareCreateAggregateDevice"),
       Error::aggregateDeviceCreationFailed,
       {startingLine, preparingLine, created,
        {LogLevel::error, numbered("Failed to create aggregate device: ", unspecified)}},
       {1, 0, 0}, false},
      {"I/O proc not created", plan("AudioDeviceCreateIOProcIDWithBlock"), Error::ioProcCreationFailed,
       {startingLine, preparingLine, created, createdDevice, {LogLevel::info, "Using audio format: "},
        {LogLevel::error, numbered("Failed to create device I/O proc: ", unspecified)}},
       {1, 1, 0}, true},
      {"device not started", plan("AudioDeviceStart"), Error::deviceStartFailed,
       {startingLine, preparingLine, created, createdDevice, {LogLevel::info, "Using audio format: "},
        {LogLevel::error, numbered("Failed to start audio device: ", unspecified)}},
       {1, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Rig rig;
      c.arrange(rig);
      expectError([&] { rig.source->startCapturing(); }, c.error);
      EXPECT_FALSE(rig.source->isRunning());
      const auto lines = rig.lines();
      // Stops the case here on a mismatch, because the loop below indexes both lists together.
      ASSERT_EQ(lines.size(), c.lines.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, c.lines[i].level);
        EXPECT_TRUE(lines[i].message.starts_with(c.lines[i].message)) << lines[i].message;
      }
      EXPECT_EQ(rig.liveObjects(), c.left);
      // Released explicitly rather than by the destructor, so that the counts can still be read
      // afterwards.
      ASSERT_TRUE(rig.release());
      EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{0, 0, 0}));
    }
    {
      Rig rig;
      c.arrange(rig);
      expectError([&] { rig.source->startCapturing(); }, c.error);
      rig.backend->faultPlan().clearAll();
      // Clearing the fault plan does not cover the case that set the default device to 0, so the
      // speakers are put back for every case.
      rig.backend->setDefaultOutputDevice(Fake::Constants::speakersID);
      rig.capture.clear();
      rig.source->startCapturing();
      EXPECT_TRUE(rig.source->isRunning());
      const auto retried = messages(rig.lines());
      const bool madeNewTap = std::any_of(retried.begin(), retried.end(),
                                          [](const auto& line) { return line.starts_with("Created process tap #"); });
      // The log shows whether the retry made a new tap: expected after the early failures, not
      // after the two late ones.
      EXPECT_EQ(madeNewTap, !c.retryReusesPreparation);
      // Where a tap was left over and the retry made a new one, a count of 1 means the old tap was
      // destroyed on the way.
      EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{1, 1, 1}));  // nothing piled up
      rig.deliver(512);
      ASSERT_TRUE(rig.recorder.waitFor(1));
      ASSERT_TRUE(rig.release());
      EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{0, 0, 0}));
    }
  }
}

// All four teardown calls fail in the same stop. Each must log its own warning and none may keep
// the next from being tried.
TEST(CoreAudioTapCaptureStopTest, TheTeardownLogsEachFailedCallAndGoesOn) {
  Rig rig;
  rig.source->startCapturing();
  rig.capture.clear();
  for (const char* call : {"AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
                           "AudioHardwareDestroyProcessTap"}) {
    // The final 1 limits the fault to a single call, and the status -1 reappears in the expected
    // warnings.
    rig.backend->faultPlan().fail(call, "", platform::OSStatus{-1}, 1);
  }
  rig.source->stopCapturing();
  EXPECT_FALSE(rig.source->isRunning());
  // The exact list also fixes the order: stop the device, then destroy the proc, the aggregate
  // device and finally the tap, the reverse of how they were made.
  EXPECT_EQ(rig.lines(), (std::vector<LoggedLine>{
                             stoppingLine,
                             tearingDownLine,
                             {LogLevel::warning, "Failed to stop aggregate device: -1"},
                             {LogLevel::warning, "Failed to destroy device I/O proc: -1"},
                             {LogLevel::warning, "Failed to destroy aggregate device: -1"},
                             {LogLevel::warning, "Failed to destroy audio tap: -1"},
                             tornDownLine,
                         }));
  // The ids were reset all the same: the next start prepares anew.
  rig.capture.clear();
  rig.source->startCapturing();
  const auto lines = messages(rig.lines());
  ASSERT_GE(lines.size(), 3u);
  // A new tap id shows that the source forgot the old one although destroying it had reported a
  // failure.
  EXPECT_EQ(lines[2], numbered("Created process tap #", firstID + 2));
}

// Each block has a rig of its own, so ids, counts and log lines start afresh every time.
TEST(CoreAudioTapCaptureStopTest, RunningStoppedAndReleasedSources) {
  {
    SCOPED_TRACE("a second start of a running source");
    Rig rig;
    rig.source->startCapturing();
    rig.capture.clear();
    expectError([&] { rig.source->startCapturing(); }, Error::alreadyRunning);
    // The starting line is logged before the running check throws, so the refused call still
    // leaves this one line.
    EXPECT_EQ(rig.lines(), (std::vector<LoggedLine>{startingLine}));
    // The refused start made no second set of objects and left the running set in place.
    EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{1, 1, 1}));
  }
  {
    SCOPED_TRACE("a stop of a source that never ran");
    Rig rig;
    expectError([&] { rig.source->stopCapturing(); }, Error::notRunning);
    // As with a refused start, the line comes before the error. No teardown lines follow, as there
    // is nothing to take down.
    EXPECT_EQ(rig.lines(), (std::vector<LoggedLine>{stoppingLine}));
  }
  {
    SCOPED_TRACE("a successful stop");
    Rig rig;
    rig.source->startCapturing();
    rig.capture.clear();
    rig.source->stopCapturing();
    EXPECT_EQ(rig.lines(), (std::vector<LoggedLine>{stoppingLine, tearingDownLine, tornDownLine}));
    EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{0, 0, 0}));
    // The live counts cover the taps side; this one checks that the backend's loopback stream has
    // stopped too.
    EXPECT_EQ(rig.backend->runningStreamCount(BackendStreamKind::loopback), 0u);
  }
  {
    SCOPED_TRACE("releasing a source that never ran");
    Rig rig;
    ASSERT_TRUE(rig.release());
    // Releasing logs the stopping line even for a source that never ran, but no teardown and no
    // error.
    EXPECT_EQ(rig.lines(), (std::vector<LoggedLine>{stoppingLine}));
  }
  {
    SCOPED_TRACE("releasing a running source");
    Rig rig;
    rig.source->startCapturing();
    rig.capture.clear();
    ASSERT_TRUE(rig.release());
    // The same three lines as an explicit stop. They can be compared right away because release()
    // waited for the last of them.
    EXPECT_EQ(rig.lines(), (std::vector<LoggedLine>{stoppingLine, tearingDownLine, tornDownLine}));
    EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{0, 0, 0}));
    EXPECT_EQ(rig.backend->runningStreamCount(BackendStreamKind::loopback), 0u);
  }
}

// Two threads race starts against stops while a third keeps delivering input. What matters is that
// nothing hangs, no object is left behind and every chunk is whole; which calls succeed depends on
// timing.
TEST(CoreAudioTapCaptureConcurrencyTest, StartsStopsAndInputFromSeveralThreads) {
  Rig rig;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load()) rig.deliver(256);
  });
  std::thread toggler([&] {
    for (int i = 0; i < 30; ++i) {
      // Either call may find the source already started or already stopped by the other thread, so
      // the errors are part of a normal run.
      try {
        rig.source->startCapturing();
      } catch (const std::system_error&) {
      }
      try {
        rig.source->stopCapturing();
      } catch (const std::system_error&) {
      }
    }
  });
  // This thread never stops the source, so the source may still be running when both loops have
  // ended.
  std::thread other([&] {
    for (int i = 0; i < 30; ++i) {
      try {
        rig.source->startCapturing();
      } catch (const std::system_error&) {
      }
    }
  });
  // The feeder runs until the flag is set, so it is joined last; joining it before the flag is set
  // would never return.
  toggler.join();
  other.join();
  done.store(true);
  feeder.join();
  // Works whether or not the source was left running, and waits for the teardown lines so that the
  // counts are final.
  ASSERT_TRUE(rig.release());
  EXPECT_EQ(rig.liveObjects(), (std::vector<std::size_t>{0, 0, 0}));
  // Only the sizes are compared. The loopback restarts its count with each start, so the contents
  // depend on how the threads interleaved.
  for (const auto& chunk : rig.recorder.chunks()) EXPECT_EQ(chunk.size(), 512u);
}

}  // namespace
}  // namespace tovra::testing
