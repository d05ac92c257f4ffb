// The screen-capture system-audio source over the screen-capture stand-in and the fake backend.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Capturing/SystemAudioCapture/SCKAudioCapture.hpp"
#include "Platform/Audio/NSErrorException.hpp"
#include "Platform/Audio/SCStream.hpp"
#include "Platform/Audio/ScreenCaptureKit.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"
#include "SystemAudio/FakeAudioBackend.hpp"
#include "SystemAudio/RecordingReporter.hpp"
#include "SystemAudio/SystemAudioTestSupport.hpp"

namespace tovra::testing {
namespace {

using Error = SCKAudioCapture::SystemAudioCaptureError;
using platform::BackendPermission;
using platform::BackendPermissionState;
using platform::BackendStreamKind;
using Fake = FakeAudioBackend;

// Has to match the beginning of the line the source logs when it describes a buffer, because
// describedBuffers() counts by it.
constexpr const char* describedBufferPrefix = "Buffer info:";

// One source on its own backend, with serial test queues for the completions and the sample
// buffers, so a test can hold either and knows when a hand-over has been handled.
struct Rig {
  // With true, the source is created without a queue and picks its own concurrent one.
  // handlerQueue then stays idle, so deliver() would return without having waited for anything;
  // such tests wait on the recorder instead.
  explicit Rig(bool globalHandlerQueue = false)
      : source(globalHandlerQueue ? SCKAudioCapture::create(kit, reporter)
                                  : SCKAudioCapture::create(kit, reporter, handlerQueue)) {}
  // The body runs before any member is destroyed, so the backend's answer threads have ended while
  // the queues and the source still exist.
  ~Rig() { backend->joinAnswerThreads(); }
  // The recorder is bound to this rig's source, so a copied rig would record from the wrong one.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Hands frames to the stream's loopback and waits until the source has handled them.
  void deliver(std::uint32_t frames) {
    backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, frames);
    // The queue is serial, so this empty job runs after the hand-overs just queued. For the same
    // reason deliver() must not be called from a job on handlerQueue, where it would wait for
    // itself.
    handlerQueue.sync([] {});
  }
  // Only the capture's own lines. The buffer descriptions are logged under another process name
  // and are counted separately below.
  std::vector<LoggedLine> lines() const { return linesOf(capture, TovraProcess::systemAudioCapture); }
  std::size_t describedBuffers() const {
    std::size_t count = 0;
    for (const auto& line : linesOf(capture, TovraProcess::audioProcessing)) {
      if (line.level == LogLevel::info && line.message.starts_with(describedBufferPrefix)) ++count;
    }
    return count;
  }

  std::shared_ptr<Fake> backend = std::make_shared<Fake>();
  platform::DispatchQueue completions{"test.completions"};
  platform::DispatchQueue handlerQueue{"test.sampleHandler"};
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  // Completions go to a queue of their own, so a test can block them while sample buffers still
  // flow, or the other way round.
  std::shared_ptr<platform::ScreenCaptureKit> kit = std::make_shared<platform::ScreenCaptureKit>(backend, completions);
  // Set up before the source, so it also catches what the source logs while being created. The
  // order of these members matters: the source needs the queue, reporter and kit above it, and the
  // recorder needs the source.
  LogCapture capture;
  std::shared_ptr<SCKAudioCapture> source;
  ChunkRecorder recorder{*source};
};


// Expected lines match by level and by the start of their message (error lines end in a
// description and a stack of this run).
void expectLines(const std::vector<LoggedLine>& actual, const std::vector<LoggedLine>& expected) {
  // ASSERT returns from this function on a length mismatch, so the loop cannot run past the
  // shorter list. The lambda, called on the spot, prints the actual lines. The calling test goes
  // on either way.
  ASSERT_EQ(actual.size(), expected.size()) << [&] {
    std::string all;
    for (const auto& line : actual) all += line.message + "\n";
    return all;
  }();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].level, expected[i].level) << actual[i].message;
    EXPECT_TRUE(actual[i].message.starts_with(expected[i].message)) << actual[i].message;
  }
}

// The lines of a start in the order they are logged. A failing start logs the ones up to the step
// that failed, so the tests below name a leading part of this sequence.
const LoggedLine preparing{LogLevel::info, "Preparing system audio capture"};
const LoggedLine settingDisplays{LogLevel::info, "Setting displays and available content"};
const LoggedLine addingConfiguration{LogLevel::info, "Adding stream configuration"};
const LoggedLine addingScreen{LogLevel::info, "Adding screen stream output"};
const LoggedLine addingAudio{LogLevel::info, "Adding audio stream output"};
const LoggedLine starting{LogLevel::info, "Starting system audio capture"};

TEST(SCKAudioCaptureStartTest, ASuccessfulStartCapturesTheFirstDisplayInTheConfiguredFormat) {
  Rig rig;
  // Two displays with ids and sizes other than the default, so that id 7 further down can only
  // mean the first of them was chosen.
  rig.backend->setDisplays({{7, 2560, 1440}, {8, 1920, 1080}});
  rig.source->startCapturing();

  EXPECT_TRUE(rig.source->isRunning());
  expectLines(rig.lines(), {preparing, settingDisplays, addingConfiguration, addingScreen, addingAudio, starting});
  const auto stream = rig.source->currentStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->filter()->display()->displayID(), 7u);
  EXPECT_TRUE(stream->filter()->exceptedWindows().empty());
  const auto& configuration = stream->configuration();
  // Screen frames are asked for at 2 by 2 pixels and one per second. A stream delivers them along
  // with the audio, but the source makes no use of them.
  EXPECT_EQ(configuration.width(), 2u);
  EXPECT_EQ(configuration.height(), 2u);
  EXPECT_EQ(configuration.minimumFrameInterval(), platform::CMTimeMake(1, 1));
  EXPECT_TRUE(configuration.capturesAudio());
  EXPECT_EQ(configuration.sampleRate(), 48'000);
  EXPECT_EQ(configuration.channelCount(), 1);
  EXPECT_FALSE(configuration.excludesCurrentProcessAudio());
  EXPECT_EQ(stream->outputCount(platform::SCStreamOutputType::screen), 1u);
  EXPECT_EQ(stream->outputCount(platform::SCStreamOutputType::audio), 1u);
  ASSERT_EQ(rig.backend->openedFormats().size(), 1u);
  // The audio settings checked above reach the backend: 48 kHz with one channel.
  EXPECT_EQ(rig.backend->openedFormats()[0], (platform::BackendStreamFormat{48'000.0, 1, true}));
  EXPECT_TRUE(rig.reporter->messages().empty());
}

TEST(SCKAudioCaptureStartTest, LeavesOutExactlyTheListedApplicationsAndThoseWithoutIdentifier) {
  struct Case {
    std::optional<std::string> bundleIdentifier;
    bool excluded;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"com.apple.dock", true},
      {"com.apple.controlcenter", true},
      {"com.apple.notificationcenterui", true},
      {"com.apple.systemuiserver", true},
      {"com.apple.WindowManager", true},
      {"com.apple.Dock", false},             // letter case counts
      {"com.apple.dock.helper", false},      // no prefix matching
      {"com.apple.windowmanager", false},
      {"com.example.Player", false},
  };
  Rig rig;
  std::vector<platform::BackendApplication> applications;
  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The process id encodes the row, so a mismatch points to its case: 100 to 106 are to be left
    // out, and 107 is "com.apple.Dock" with a capital letter.
    const auto pid = static_cast<std::int32_t>(100 + i);
    applications.push_back({pid, "App", cases[i].bundleIdentifier});
    if (cases[i].excluded) expected.push_back(pid);
  }
  rig.backend->setApplications(applications);
  rig.source->startCapturing();

  std::vector<std::int32_t> excluded;
  for (const auto& application : rig.source->currentStream()->filter()->excludedApplications()) {
    excluded.push_back(application->processID());
  }
  // Compares whole lists, so the order of the applications has to be kept as well.
  EXPECT_EQ(excluded, expected);
}

TEST(SCKAudioCaptureStartTest, EachFailureEndsTheStartWithItsErrorLinesAndReports) {
  const auto declined = [](Fake& backend) {
    backend.setPermission(BackendPermission::screenCapture, BackendPermissionState::denied);
  };
  const auto neither = [](Fake& backend) {
    backend.faultPlan().fail("getShareableContent", "", std::shared_ptr<platform::NSError>{});
  };
  const auto refusal = std::make_shared<platform::NSError>("SomeDomain", 3, "refused");
  const std::vector<LoggedLine> untilOutputs{preparing, settingDisplays, addingConfiguration, addingScreen};
  struct Case {
    const char* name;
    std::function<void(Fake&)> arrange;
    // What startCapturing throws for the case, followed by what it leaves behind: log lines,
    // reports and the outputs on its stream.
    Error error;
    std::vector<LoggedLine> lines;
    std::vector<std::string> reports;
    std::size_t screenOutputs;
    std::size_t audioOutputs;
  };
  // The rows follow the steps of a start: content request, choice of display, screen output, audio
  // output, start of the stream. The later the failure, the more lines and outputs are there. The
  // first two rows log nothing because the content request comes before the first line.
  const Case cases[] = {
      {"user declined", declined, Error::accessDenied, {}, {}, 0, 0},
      {"user declines when asked",
       [](Fake& backend) {
         backend.setPermission(BackendPermission::screenCapture, BackendPermissionState::undecided);
         backend.setPermissionAnswer(false, true);
       },
       Error::accessDenied, {}, {}, 0, 0},
      {"neither content nor error, access granted", neither, Error::noContentAvailable,
       {preparing, settingDisplays}, {"No content available. Screen recording permission status: authorized"}, 0, 0},
      {"neither content nor error, access not granted",
       [&](Fake& backend) {
         // Puts the same fault in place as the row above and changes only the permission, so the
         // two rows differ just in the status named in the report.
         neither(backend);
         backend.setPermission(BackendPermission::screenCapture, BackendPermissionState::undecided);
         backend.setPermissionAnswer(true, false);
       },
       Error::noContentAvailable, {preparing, settingDisplays},
       {"No content available. Screen recording permission status: denied"}, 0, 0},
      {"no display", [](Fake& backend) { backend.setDisplays({}); }, Error::noDisplaysAvailable,
       {preparing, settingDisplays}, {}, 0, 0},
      {"screen output refused",
       [&](Fake& backend) { backend.faultPlan().fail("addStreamOutput", "screen", refusal); },
       Error::captureFailed,
       {preparing, settingDisplays, addingConfiguration, addingScreen,
        {LogLevel::error, "Problem with adding screen stream output: Error Domain=SomeDomain Code=3 \"refused\""},
        {LogLevel::error, "Problem with adding screen stream output - stack trace: [\""}},
       {}, 0, 0},
      {"audio output refused",
       [&](Fake& backend) { backend.faultPlan().fail("addStreamOutput", "audio", refusal); },
       Error::captureFailed,
       {preparing, settingDisplays, addingConfiguration, addingScreen, addingAudio,
        {LogLevel::error, "Problem with adding audio stream output: Error Domain=SomeDomain Code=3 \"refused\""},
        {LogLevel::error, "Problem with adding audio stream output - stack trace: [\""}},
       {}, 1, 0},
      {"stream start fails",
       [&](Fake& backend) { backend.faultPlan().fail("startCapture", "", refusal); },
       Error::captureFailed,
       {preparing, settingDisplays, addingConfiguration, addingScreen, addingAudio, starting,
        {LogLevel::error, "Problem with system audio capture: Error Domain=SomeDomain Code=3 \"refused\""},
        {LogLevel::error, "Problem with system audio capture - stack trace: [\""}},
       {}, 1, 1},
      {"system audio cannot be opened", [](Fake& backend) { backend.setOpenFails(true); }, Error::captureFailed,
       {preparing, settingDisplays, addingConfiguration, addingScreen, addingAudio, starting,
        {LogLevel::error,
         "Problem with system audio capture: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain Code=-3818"},
        {LogLevel::error, "Problem with system audio capture - stack trace: [\""}},
       {}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so planned faults and permissions don't carry over.
    Rig rig;
    c.arrange(*rig.backend);
    expectError([&] { rig.source->startCapturing(); }, c.error);
    EXPECT_FALSE(rig.source->isRunning());
    // Each failed output or stream start adds two error lines, one with the error and one with a
    // stack trace. Both are matched by their beginnings, since the stack differs from run to run.
    expectLines(rig.lines(), c.lines);
    EXPECT_EQ(rig.reporter->messages(), c.reports);
    const auto stream = rig.source->currentStream();
    // Failures before the outputs are added may leave no stream at all, which counts as 0. After a
    // failed stream start the stream is kept, with both of its outputs.
    EXPECT_EQ(stream ? stream->outputCount(platform::SCStreamOutputType::screen) : 0, c.screenOutputs);
    EXPECT_EQ(stream ? stream->outputCount(platform::SCStreamOutputType::audio) : 0, c.audioOutputs);
    if (c.error == Error::noContentAvailable) {
      // With neither content nor an error, the source must not be left holding any content.
      EXPECT_FALSE(rig.source->availableContent());
    }
  }
}

TEST(SCKAudioCaptureStartTest, AContentErrorOfAnotherKindReachesTheCallerUnchanged) {
  Rig rig;
  // The domain is the one a denied permission gives, but the code is -3802 instead of -3801. It
  // shows that the code decides: only the latter is turned into accessDenied.
  const auto planned = std::make_shared<platform::NSError>("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3802,
                                                           "failed");
  rig.backend->faultPlan().fail("getShareableContent", "", planned);
  try {
    rig.source->startCapturing();
    ADD_FAILURE() << "no error";
  } catch (const platform::NSErrorException& error) {
    // The thrown exception wraps the very object that was planned, with nothing added or
    // converted.
    EXPECT_EQ(error.error(), planned);
  }
  // The request fails before the first line of a start is logged, and this kind of error is left
  // to the caller without a report.
  EXPECT_TRUE(rig.lines().empty());
  EXPECT_TRUE(rig.reporter->messages().empty());
}

TEST(SCKAudioCaptureStartTest, AStartWhileRunningRequestsContentAgainAndLeavesTheStreamRunning) {
  Rig rig;
  rig.source->startCapturing();
  // The first buffer after a start is described in the log. This one uses up that description, so
  // a later one must have a new cause.
  rig.deliver(480);
  EXPECT_EQ(rig.describedBuffers(), 1u);
  const auto content = rig.source->availableContent();
  const auto stream = rig.source->currentStream();
  // Removes the lines of the first start and its buffer description, so the counts below begin at
  // zero.
  rig.capture.clear();

  expectError([&] { rig.source->startCapturing(); }, Error::alreadyRunning);
  // The second start gets past the content request and logs its first line, but ends before it
  // touches the displays or builds a stream.
  expectLines(rig.lines(), {preparing});
  // The stored content is already replaced when the start is refused, whereas the stream and its
  // capture stay as they were.
  EXPECT_NE(rig.source->availableContent(), content);
  EXPECT_EQ(rig.source->currentStream(), stream);
  EXPECT_TRUE(stream->isCapturing());
  EXPECT_TRUE(rig.source->isRunning());
  // The refused start has set the description flag again. Of these two hand-overs the first is
  // described and clears the flag, and the second is not.
  rig.deliver(480);
  rig.deliver(480);
  EXPECT_EQ(rig.describedBuffers(), 1u);  // the first buffer after the attempt only
}

TEST(SCKAudioCaptureStopTest, StopsAndFailuresOfTheStop) {
  {
    SCOPED_TRACE("never started");
    Rig rig;
    // The check comes before any logging, so a refused stop leaves no line.
    expectError([&] { rig.source->stopCapturing(); }, Error::notRunning);
    EXPECT_TRUE(rig.lines().empty());
  }
  {
    SCOPED_TRACE("stopped");
    Rig rig;
    rig.source->startCapturing();
    rig.capture.clear();
    rig.source->stopCapturing();
    EXPECT_FALSE(rig.source->isRunning());
    expectLines(rig.lines(), {{LogLevel::info, "Stopping system audio capture"}});
    EXPECT_EQ(rig.backend->runningStreamCount(BackendStreamKind::loopback), 0u);
    EXPECT_TRUE(rig.source->currentStream());  // the stream stays
    // A stop keeps the stream object, so the running state cannot be read from its presence: a
    // second stop is refused although currentStream() is still set.
    expectError([&] { rig.source->stopCapturing(); }, Error::notRunning);
  }
  {
    SCOPED_TRACE("the platform refuses the stop");
    Rig rig;
    rig.source->startCapturing();
    rig.capture.clear();
    const auto planned = std::make_shared<platform::NSError>("SomeDomain", 9, "busy");
    // For one call only. The platform's error comes out of stopCapturing wrapped but otherwise
    // unchanged.
    rig.backend->faultPlan().fail("stopCapture", "", planned, 1);
    try {
      rig.source->stopCapturing();
      ADD_FAILURE() << "no error";
    } catch (const platform::NSErrorException& error) {
      EXPECT_EQ(error.error(), planned);
    }
    // The line is logged before the platform is asked, so it also appears for a stop that fails.
    expectLines(rig.lines(), {{LogLevel::info, "Stopping system audio capture"}});
    // A failed stop leaves the source running, in step with the stream, and a new start is
    // therefore refused.
    EXPECT_TRUE(rig.source->isRunning());
    expectError([&] { rig.source->startCapturing(); }, Error::alreadyRunning);
  }
}

TEST(SCKAudioCaptureSamplesTest, ChunksOf512AndTheRemainderLeadsTheNextRun) {
  Rig rig;
  rig.source->startCapturing();
  // 300 frames don't fill a chunk of 512, so nothing leaves yet.
  rig.deliver(300);
  EXPECT_TRUE(rig.recorder.chunks().empty());
  rig.deliver(300);
  // 600 frames have come in: 0 to 511 leave as one chunk, and the 88 frames from 512 to 599 are
  // kept.
  ASSERT_EQ(rig.recorder.chunks().size(), 1u);
  EXPECT_EQ(rig.recorder.chunks()[0], countingRun(0, 512));

  rig.source->stopCapturing();
  rig.source->startCapturing();  // a new stream, whose loopback counts from 0 again
  // 88 kept frames and 424 new ones make exactly 512. The stop and the new start must not clear
  // the remainder, or no chunk would be complete here.
  rig.deliver(424);
  ASSERT_EQ(rig.recorder.chunks().size(), 2u);
  EXPECT_EQ(rig.recorder.chunks()[1], joined(countingRun(512, 88), countingRun(0, 424)));
  EXPECT_EQ(rig.recorder.errorCount(), 0u);
}

TEST(SCKAudioCaptureSamplesTest, ScreenFramesNeverReachTheConversionNorClearTheDescriptionFlag) {
  Rig rig;
  rig.source->startCapturing();
  const auto stream = rig.source->currentStream();
  // Has no format description, so a conversion of this frame would end in a report. The empty list
  // of reports below shows that none was tried.
  const auto frame = platform::CMSampleBuffer::makeWithoutFormatDescription(1, std::vector<std::byte>(16));
  // Calls the output method directly on the test's thread. No audio has been delivered yet, so
  // nothing else is in the source's handler at that moment.
  for (int i = 0; i < 3; ++i) rig.source->stream(*stream, frame, platform::SCStreamOutputType::screen);
  rig.source->stream(*stream, frame, platform::SCStreamOutputType::microphone);
  rig.deliver(480);  // the stream's own screen frame comes with this first hand-over as well
  rig.deliver(480);
  // Five ignored frames and then two audio buffers give one description, that of the first audio
  // buffer. Had an ignored frame cleared the flag, no audio buffer would have been described.
  EXPECT_EQ(rig.describedBuffers(), 1u);
  EXPECT_TRUE(rig.reporter->messages().empty());
  EXPECT_EQ(linesOf(rig.capture, TovraProcess::audioProcessing).size(), 1u);  // the description alone
}

TEST(SCKAudioCaptureSamplesTest, AFailedConversionIsReportedAndClearsTheDescriptionFlag) {
  auto float64 = platform::makeLinearPCMDescription(platform::PCMSampleType::float32, 48'000, 1, true);
  // Starts from a float32 description and widens the samples to 64 bits and 8 bytes a frame. The
  // conversion finds no usable samples in it, although 4 frames of 8 bytes match the 32 bytes of
  // data in the case below.
  float64.mBitsPerChannel = 64;
  float64.mBytesPerFrame = float64.mBytesPerPacket = 8;
  struct Case {
    const char* name;
    platform::CMSampleBufferRef buffer;
    std::string reportPrefix;
  };
  const Case cases[] = {
      {"no format description", platform::CMSampleBuffer::makeWithoutFormatDescription(4),
       "No sample buffer format description. Aborted PCM buffer creation."},
      {"no usable samples",
       platform::CMSampleBuffer::makeRaw(platform::CMAudioFormatDescription::make(float64), 4,
                                         std::vector<std::byte>(32)),
       "Buffer has no audio samples: Buffer info:\nSample buffer format description: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.source->startCapturing();
    // Handed over directly instead of through the queue, so the handling is finished when the call
    // returns and the reports can be read straight away.
    rig.source->stream(*rig.source->currentStream(), c.buffer, platform::SCStreamOutputType::audio);
    const auto reports = rig.reporter->messages();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with(c.reportPrefix)) << reports[0];
    // Compared before and after the good buffer instead of with a fixed number, because only the
    // change matters: the good buffer must not be described.
    const auto described = rig.describedBuffers();
    rig.deliver(480);
    EXPECT_EQ(rig.describedBuffers(), described);  // the failed buffer was the one described
    EXPECT_EQ(rig.recorder.errorCount(), 0u);
    // The good buffer's 480 frames don't fill a chunk of 512, and the failed buffer contributed
    // none.
    EXPECT_TRUE(rig.recorder.chunks().empty());
  }
}

TEST(SCKAudioCaptureSamplesTest, AudioBeforeTheStartHasCompletedIsLoggedAndDropped) {
  Rig rig;
  platform::testing::Gate gate;
  // Holds the completions queue, so the jobs that follow can be lined up in a known order before
  // any of them runs.
  rig.completions.async([&] { gate.waitOpen(); });
  // On another thread, because startCapturing blocks until completions arrive and those are held
  // back here.
  auto start = std::async(std::launch::async, [&] { rig.source->startCapturing(); });
  // The content request is answered behind the gate; this job follows it, ahead of the start's
  // completion, which can only be queued once the loopback runs.
  ASSERT_TRUE(platform::testing::waitUntil([&] { return rig.backend->permissionStateQueries() > 0; }));
  rig.completions.async([&] {
    // This job keeps the completions queue busy until the loopback runs. The start's completion
    // has to wait behind it, so the source doesn't yet count as running when the three frames
    // arrive.
    ASSERT_TRUE(platform::testing::waitUntil(
        [&] { return rig.backend->runningStreamCount(BackendStreamKind::loopback) == 1; }));
    rig.deliver(3);
  });
  gate.open();
  // Waits for the start to end, and throws again here anything it threw on its own thread.
  start.get();
  EXPECT_TRUE(rig.source->isRunning());
  // The dropped samples are listed in the warning, so its text shows which ones were lost: frames
  // 0, 1 and 2.
  const auto warnings = rig.capture.count(LogLevel::warning, TovraProcess::systemAudioCapture,
                                          "System audio capture is not running, but it's trying to stream this data: "
                                          "[0.0, 1.0, 2.0]");
  EXPECT_EQ(warnings, 1u);
  // 512 frames make a full chunk by themselves. Had the three early ones been kept, the chunk
  // would begin with 0 and not with 3.
  rig.deliver(512);
  ASSERT_EQ(rig.recorder.chunks().size(), 1u);
  EXPECT_EQ(rig.recorder.chunks()[0], countingRun(3, 512));  // nothing of the early audio
}

TEST(SCKAudioCaptureSamplesTest, AudioHandledAfterTheStopHasCompletedIsLoggedAndDropped) {
  Rig rig;
  rig.source->startCapturing();
  rig.deliver(500);
  platform::testing::Gate gate;
  // Blocks the sample queue, so the next frames are captured while the source runs but handled
  // only after it has stopped.
  rig.handlerQueue.async([&] { gate.waitOpen(); });
  // Goes to the backend directly, since the rig's deliver() would wait behind the closed gate and
  // not return.
  rig.backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, 2);
  // Its completion comes on the other queue, which is open, so the stop can finish while the two
  // frames are still waiting.
  rig.source->stopCapturing();
  gate.open();
  rig.handlerQueue.sync([] {});
  // The numbering goes on after the first 500 frames, so the late ones are 500 and 501. They are
  // judged by the state when they are handled, not when they were captured.
  EXPECT_EQ(rig.capture.count(LogLevel::warning, TovraProcess::systemAudioCapture,
                              "System audio capture is not running, but it's trying to stream this data: "
                              "[500.0, 501.0]"),
            1u);
  EXPECT_TRUE(rig.recorder.chunks().empty());
}

TEST(SCKAudioCaptureConcurrencyTest, ChunksLeaveInOrderFromTheConcurrentQueue) {
  // On a concurrent queue several hand-overs can be handled at once, so the order of the chunks
  // has to be kept by the source itself.
  Rig rig(true);
  rig.source->startCapturing();
  constexpr std::uint32_t handOvers = 200;
  constexpr std::uint32_t frames = 480;
  for (std::uint32_t i = 0; i < handOvers; ++i) {
    rig.backend->deliver(BackendStreamKind::loopback, Fake::Constants::speakersID, frames);
  }
  // 200 hand-overs of 480 give 96,000 frames, which is 187.5 chunks. The division rounds down to
  // 187, and the last 256 frames stay in the source.
  constexpr std::size_t expected = handOvers * frames / 512;
  // There is no serial queue to drain here, so the test waits for the number of chunks.
  ASSERT_TRUE(rig.recorder.waitFor(expected));
  rig.source->stopCapturing();
  const auto chunks = rig.recorder.chunks();
  ASSERT_EQ(chunks.size(), expected);
  // Chunk i has to begin with frame i * 512, so a lost, repeated or swapped hand-over breaks the
  // run. The highest value stays below 96,000, which a float holds exactly.
  for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i], countingRun(i * 512, 512)) << i;
  EXPECT_TRUE(rig.reporter->messages().empty());  // none of the screen frames was converted
}

TEST(SCKAudioCaptureConcurrencyTest, AStopWaitsForAStartUnderWay) {
  Rig rig;
  platform::testing::Gate gate;
  rig.completions.async([&] { gate.waitOpen(); });
  auto start = std::async(std::launch::async, [&] { rig.source->startCapturing(); });
  // Once the permission has been queried the start is under way, and it cannot end before the gate
  // opens.
  ASSERT_TRUE(platform::testing::waitUntil([&] { return rig.backend->permissionStateQueries() > 0; }));
  auto stop = std::async(std::launch::async, [&] { rig.source->stopCapturing(); });
  // A stop that didn't wait would find the source not running and throw at once, which would make
  // the future ready. A timeout therefore means that it is still waiting for the start.
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.open();
  start.get();
  stop.get();  // it found the source running: the start had ended before it began
  EXPECT_FALSE(rig.source->isRunning());
  const auto lines = rig.lines();
  ASSERT_FALSE(lines.empty());
  // The stop's line comes after those of the start, so the two did not overlap.
  EXPECT_EQ(lines.back().message, "Stopping system audio capture");
}

}  // namespace
}  // namespace tovra::testing
