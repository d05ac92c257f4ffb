/*
 * Drives an Executable through start, stop and failures, and compares its listed sources,
 * subscriptions, stored states, log lines, error reports and the bytes in its pipes with what is
 * expected. System audio comes from fakes whose starts and stops can be held or made to fail; the
 * microphone is the real source on a simulated system that delivers samples only when told to. A
 * command queues tasks, so a test has to wait for them before it looks at the outcome. The fixture
 * shares one simulated system, log and task pool among the executables a test makes in turn, which
 * is why cases clear the log and undo their faults.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommandLine/CommandLoop.hpp"
#include "CommandLine/ExecutableCommandHandler.hpp"
#include "Executable/Executable.hpp"
#include "FakeSystemAudioSource.hpp"
#include "Platform/Audio/NSErrorException.hpp"
#include "Platform/Audio/Simulated/SignalGenerator.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioBackend.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "RecordingErrorReporter.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SocketListener.hpp"
#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::LogCapture;
using testing::ProcessTapFake;
using testing::RecordingErrorReporter;
using testing::reportOf;
using testing::ScreenCaptureFake;
using Capture = State<AudioCaptureStateType>;
using Report = RecordingErrorReporter::Report;

// A chunk is 512 floats of four bytes, 2048 bytes in all, so a FIFO of 4096 bytes is full after
// two.
constexpr std::size_t chunkSamples = 512;
constexpr std::size_t chunkBytes = chunkSamples * sizeof(float);
constexpr const char* builtInMicrophone = platform::SimulatedAudioBackend::Constants::builtInMicrophoneUID;
constexpr const char* usbMicrophone = "usb-2";

// The states without an error: the flag is off and the text empty. A comparison with one of them
// therefore also proves that no earlier error text was left behind.
const Capture idle{AudioCaptureStateType::idle, false, ""};
const Capture running{AudioCaptureStateType::running, false, ""};

// Chunk k carries the samples k*512 ... k*512+511: any chunk lost, doubled or cut shows.
AudioCapture::Chunk countingChunk(std::size_t k) {
  AudioCapture::Chunk chunk(chunkSamples);
  // A float holds whole numbers exactly up to 2^24, so the samples can be compared for equality as
  // long as k stays below 32768.
  for (std::size_t i = 0; i < chunkSamples; ++i) chunk[i] = static_cast<float>(k * chunkSamples + i);
  return chunk;
}

std::vector<float> samplesOf(const std::vector<char>& bytes) {
  // The division drops a trailing part of a sample, so a test that cares about cut writes has to
  // check the byte or sample count itself.
  std::vector<float> samples(bytes.size() / sizeof(float));
  // Copying avoids reading floats through a char buffer; the check keeps memcpy away from the null
  // pointers that empty vectors may return.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> concatenated(std::size_t first, std::size_t count) {
  std::vector<float> samples;
  // For example, first 7 and count 1 give the samples 3584 to 4095.
  for (std::size_t k = first; k < first + count; ++k) {
    const auto chunk = countingChunk(k);
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  return samples;
}

// Everything a non-blocking reader can get right now.
std::vector<char> drain(int fd) {
  std::vector<char> bytes;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto r = ::read(fd, buffer.data(), buffer.size());
    // Zero means that no writer has the FIFO open, and -1 is what an empty FIFO with a writer
    // gives on a non-blocking descriptor. Both end the loop, so the caller cannot tell them apart
    // and gets just the bytes read so far. On a blocking descriptor this loop could hang.
    if (r <= 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + r);
  }
  return bytes;
}

// Wraps the enumerator as an error code inside a system_error, so the exception keeps both the
// value and the category that tells one error enumeration from another.
std::exception_ptr errorOf(auto error) { return std::make_exception_ptr(std::system_error(platform::makeErrorCode(error))); }

std::exception_ptr platformError() {
  return std::make_exception_ptr(platform::NSErrorException(std::make_shared<platform::NSError>(
      "com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "The user declined the capture")));
}

// Carries neither an error code nor a platform error, so it stands for the errors that cannot be
// assigned to one of the two sources.
std::exception_ptr otherError() { return std::make_exception_ptr(std::runtime_error("simulated failure")); }

// An executable over a simulated system with a manual clock, in a folder of its own, whose "start"
// makes fake system-audio sources. The microphone is the real source on the simulated system.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovra-capture-XXXXXX";
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and is copied only after the call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    paths_.systemAudioPipe = folder_ + "/systemaudio";
    paths_.microphonePipe = folder_ + "/microphone";
    paths_.deviceListSocket = folder_ + "/devices";
    paths_.statusSocket = folder_ + "/status";
    // With the manual clock no samples flow by themselves; they come from deliver(). The counting
    // signal makes a lost or repeated microphone frame visible, and the USB device gives the
    // selection tests a second device to choose.
    system_ = platform::SimulatedAudioSystem::makeDefault(platform::SimulatedClock::manual);
    system_->setSignal(builtInMicrophone, std::make_shared<platform::CountingSignal>());
    system_->connectDevice(platform::SimulatedDeviceSpec::input(usbMicrophone, "USB Microphone"));
  }

  void TearDown() override {
    // The executable goes first, while its pipes still have readers and its folder still exists.
    executable_.reset();
    for (const int fd : {systemReader_, microphoneReader_}) {
      if (fd >= 0) ::close(fd);
    }
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing, so cleaning up cannot fail a
    // test.
    std::filesystem::remove_all(folder_, ignored);
  }

  // The FIFOs made and their reading ends open before the executable comes, as the application
  // does, so that the streamers open them at once.
  void openReaders() {
    // mkfifo fails if the path exists, so a test that calls this more than once must remove the
    // old FIFOs and close the old readers first.
    ASSERT_EQ(::mkfifo(paths_.systemAudioPipe.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(paths_.microphonePipe.c_str(), 0644), 0);
    systemReader_ = openReader(paths_.systemAudioPipe);
    microphoneReader_ = openReader(paths_.microphonePipe);
  }
  static int openReader(const std::string& path) {
    // Opening a FIFO for reading without O_NONBLOCK would wait for a writer, and the executable
    // that writes is not there yet. The flag also lets drain() stop at an empty FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }

  Executable& makeExecutable(std::function<void(Executable::Configuration&)> adjust = {}) {
    // Both executables would use the same paths, so the old one is destroyed before the new one is
    // created. References and sources taken from the old executable's list must not be expected to
    // serve the new one.
    executable_.reset();
    Executable::Configuration configuration;
    // The platform is also kept in the list, so that settleNotifications() can reach its queue
    // later, even after the executable has been replaced.
    configuration.audioPlatform = platforms_.emplace_back(system_->sharedPlatform());
    configuration.taskPool = &taskPool_;
    configuration.errorReporter = reporter_;
    configuration.paths = paths_;
    configuration.endOtherInstances = false;
    // Called for a "start" that comes through the command handler; tests that call start() with a
    // source of their own bypass it. The mutex guards the list of made sources in case the calls
    // come from different threads.
    configuration.makeSystemAudioSource = [this](SystemAudioCaptureKind kind,
                                                 platform::AudioPlatform&) -> std::shared_ptr<SystemAudioCapture> {
      std::shared_ptr<FakeSource> source;
      if (kind == SystemAudioCaptureKind::coreAudioTap) {
        source = std::make_shared<ProcessTapFake>();
      } else {
        source = std::make_shared<ScreenCaptureFake>();
      }
      const std::lock_guard lock(madeMutex_);
      made_.push_back(source);
      return source;
    };
    // Runs after the defaults are set, so a test can override any of them.
    if (adjust) adjust(configuration);
    executable_ = Executable::create(std::move(configuration));
    return *executable_;
  }

  // The whole of a "start" and of a "stop": the commands and then their tasks.
  void start(std::shared_ptr<SystemAudioCapture> source, const std::optional<std::string>& deviceID = std::nullopt) {
    // A null source starts the microphone alone. Without the wait the start tasks could still be
    // running when the test reads states, counts or log lines.
    executable_->startCapture(std::move(source), deviceID);
    executable_->waitForCaptureTasks();
  }
  void stop() {
    executable_->stopCapture();
    executable_->waitForCaptureTasks();
  }

  // The listed sources by kind, in list order.
  std::vector<std::string> listed() const {
    std::vector<std::string> kinds;
    for (const auto& source : executable_->audioCaptureSources()) {
      if (std::dynamic_pointer_cast<MicrophoneAudioCapture>(source)) {
        kinds.emplace_back("microphone");
      } else if (std::dynamic_pointer_cast<ScreenCaptureFake>(source)) {
        kinds.emplace_back("screen capture");
      } else if (std::dynamic_pointer_cast<ProcessTapFake>(source)) {
        kinds.emplace_back("process tap");
      } else {
        // An unknown kind gets an entry of its own, so it breaks the comparison instead of
        // vanishing from the list.
        kinds.emplace_back("?");
      }
    }
    return kinds;
  }

  std::shared_ptr<MicrophoneAudioCapture> microphone() const {
    // Relies on the microphone being first in the list. Another source in that place gives null,
    // and an empty list must not reach front().
    return std::dynamic_pointer_cast<MicrophoneAudioCapture>(executable_->audioCaptureSources().front());
  }
  static std::size_t subscribers(AudioCapture& source) {
    // A connected source counts 2, one subscriber for the buffers and one for the errors. After a
    // stop it counts 0, and a subscription added twice would show as more than 2.
    return source.audioBufferStream().subscriberCount() + source.errorStream().subscriberCount();
  }

  // The unique id of the device the running session captures; empty without input.
  std::string microphoneInput() const {
    for (const auto& session : system_->sessions()) {
      // Only the first running session counts. A running session without a device input gives an
      // empty string, while no running session gives the text at the end, so the two cases cannot
      // be confused in a comparison.
      if (!session->isRunning()) continue;
      for (const auto& input : session->inputs()) {
        if (const auto deviceInput = std::dynamic_pointer_cast<platform::AVCaptureDeviceInput>(input)) {
          return deviceInput->device()->uniqueID();
        }
      }
      return {};
    }
    return "(no running session)";
  }

  // Lets the capture notifications queued so far be handled, so that their lines come before a clear.
  void settleNotifications() {
    // The empty task makes the caller wait for the queue. Earlier platforms are included because
    // they belong to the same simulated system and could still write lines after the log is
    // cleared.
    for (const auto& audioPlatform : platforms_) audioPlatform->mainOperationQueue().sync([] {});
  }
  void clearLog() {
    settleNotifications();
    log_.clear();
  }

  void deliverMicrophone(std::size_t frames) {
    // Waiting for the delivery means that the frames have passed through the source before the
    // caller drains the pipe. A failed assertion here ends only this helper, not the test that
    // called it.
    ASSERT_TRUE(system_->deliver(builtInMicrophone, frames));
    ASSERT_TRUE(system_->waitUntilDelivered());
  }

  // Every captured line as "[Tag] message".
  std::vector<std::string> lines() const {
    std::vector<std::string> texts;
    for (const auto& line : log_.lines()) texts.push_back(line.text);
    return texts;
  }
  std::size_t count(LogLevel level, TovraProcess process, std::string_view message) const {
    return log_.count(level, process, message);
  }

  LogCapture log_;
  std::string folder_;
  Executable::Paths paths_;
  std::shared_ptr<platform::SimulatedAudioSystem> system_;
  // A test may put a new reporter here for each case, but it has to do so before makeExecutable(),
  // which hands the pointer to the executable.
  std::shared_ptr<RecordingErrorReporter> reporter_ = std::make_shared<RecordingErrorReporter>();
  std::vector<std::shared_ptr<platform::AudioPlatform>> platforms_;
  std::mutex madeMutex_;
  std::vector<std::shared_ptr<FakeSource>> made_;
  // -1 marks a reader that is not open, and TearDown() passes over it.
  int systemReader_ = -1;
  int microphoneReader_ = -1;
  // The executable gets a plain pointer to this pool. It is declared after the pool, and therefore
  // destroyed before it, even if TearDown() did not run.
  platform::TaskPool taskPool_{16};
  std::unique_ptr<Executable> executable_;
};

// ---- "start"

TEST_F(CaptureTest, FirstStartListsTheMicrophoneAndTheNewSourceAndStreamsBothIntoTheirPipes) {
  openReaders();
  auto& executable = makeExecutable();
  const auto source = std::make_shared<ScreenCaptureFake>();

  start(source);
  EXPECT_EQ(listed(), (std::vector<std::string>{"microphone", "screen capture"}));
  // Each connected source has two keys, one for its buffers and one for its errors. The list is
  // compared as a whole, so a missing, extra or differently ordered key fails.
  EXPECT_EQ(executable.subscriptionKeys(),
            (std::vector<std::string>{"microphone", "microphone-error", "systemAudio", "systemAudio-error"}));
  EXPECT_EQ(subscribers(*source), 2U);
  EXPECT_EQ(subscribers(*microphone()), 2U);
  EXPECT_EQ(source->starts(), 1);
  EXPECT_TRUE(microphone()->isRunning());
  EXPECT_EQ(executable.state().systemAudioCaptureState, running);
  EXPECT_EQ(executable.state().microphoneCaptureState, running);

  for (std::size_t k = 0; k < 3; ++k) source->publish(countingChunk(k));
  // No wait is needed: the chunks are in the FIFO by the time publish() returns.
  EXPECT_EQ(samplesOf(drain(systemReader_)), concatenated(0, 3));

  deliverMicrophone(2 * chunkSamples);
  const auto microphoneSamples = samplesOf(drain(microphoneReader_));
  ASSERT_EQ(microphoneSamples.size(), 2 * chunkSamples);
  // The test does not assume at which count the capture began. It takes the index from the first
  // sample and then requires each later sample to follow on from it.
  const auto first = platform::CountingSignal::indexOf(microphoneSamples.front());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(platform::CountingSignal::firstMismatch(microphoneSamples, *first), std::nullopt);

  EXPECT_EQ(count(LogLevel::info, TovraProcess::executable, "Starting to capture audio..."), 1U);
  EXPECT_TRUE(reporter_->reports().empty());
}

TEST_F(CaptureTest, SecondStartOfTheListedKindDropsTheNewSourceAndStartsNothingAgain) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FakeSource>()> make;
  };
  const std::vector<Case> cases{
      {"screen capture", [] { return std::make_shared<ScreenCaptureFake>(); }},
      {"process tap", [] { return std::make_shared<ProcessTapFake>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(paths_.systemAudioPipe.c_str());
    ::unlink(paths_.microphonePipe.c_str());
    // The second round makes new FIFOs at the same paths, hence the unlinks above; in the first
    // round there is nothing to remove. The old readers are closed here because TearDown() knows
    // only the latest pair.
    if (systemReader_ >= 0) ::close(systemReader_);
    if (microphoneReader_ >= 0) ::close(microphoneReader_);
    openReaders();
    auto& executable = makeExecutable();
    const auto listedSource = c.make();
    start(listedSource);
    const auto before = executable.state();
    clearLog();

    const auto dropped = c.make();
    start(dropped);
    const auto sources = executable.audioCaptureSources();
    ASSERT_EQ(sources.size(), 2U);
    // Compares the pointers: a new source of the same kind would look the same in listed().
    EXPECT_EQ(sources[1], listedSource);
    // The one reference is the test's own. This holds only after the capture tasks have finished,
    // since a task still running could hold a copy.
    EXPECT_EQ(dropped.use_count(), 1) << "nothing holds on to the dropped source";
    EXPECT_EQ(dropped->starts(), 0);
    EXPECT_EQ(subscribers(*dropped), 0U);
    EXPECT_EQ(listedSource->starts(), 1);
    EXPECT_EQ(subscribers(*listedSource), 2U) << "replaced, not added to";
    EXPECT_EQ(subscribers(*microphone()), 2U);
    EXPECT_EQ(executable.state(), before);
    EXPECT_EQ(lines(), std::vector<std::string>{"[Executable] Starting to capture audio..."});

    listedSource->publish(countingChunk(7));
    // Chunk 7 alone is expected. If the second start had added a subscription, the FIFO would hold
    // 1024 samples instead of 512.
    EXPECT_EQ(samplesOf(drain(systemReader_)), concatenated(7, 1)) << "each chunk written once";
    stop();
  }
}

TEST_F(CaptureTest, StartOfTheOtherKindReplacesTheListedSourceAndStopsItWithoutATrace) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<FakeSource>()> makeOld;
    std::function<std::shared_ptr<FakeSource>()> makeNew;
    std::vector<std::string> expectedList;
    std::exception_ptr oldStopFailure;
  };
  const auto screen = [] { return std::make_shared<ScreenCaptureFake>(); };
  const auto tap = [] { return std::make_shared<ProcessTapFake>(); };
  const std::vector<Case> cases{
      {"screen capture by the tap", screen, tap, {"microphone", "process tap"}, nullptr},
      {"tap by screen capture", tap, screen, {"microphone", "screen capture"}, nullptr},
      {"a replaced source that fails to stop", screen, tap, {"microphone", "process tap"},
       errorOf(SystemAudioCaptureError::captureFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& executable = makeExecutable();
    const auto old = c.makeOld();
    start(old);
    // Set only after the start, so that the failure meets the stop caused by the replacement. A
    // null pointer lets that stop succeed.
    old->failStops(c.oldStopFailure);
    clearLog();
    const auto reportsBefore = reporter_->reports().size();

    const auto replacement = c.makeNew();
    // Keeps the new source's start pending, so that the state between the replacement and its
    // outcome can be seen. The command is given directly because start() would wait for the very
    // task that is held.
    replacement->holdStarts(true);
    executable.startCapture(replacement, std::nullopt);
    replacement->waitForStarts(1);
    // The old source has been told to stop while the new start is still held, so the replacement
    // does not wait for that start to finish.
    old->waitForStops(1);
    EXPECT_EQ(listed(), c.expectedList);
    EXPECT_EQ(subscribers(*old), 0U);
    EXPECT_EQ(subscribers(*replacement), 2U);
    EXPECT_EQ(executable.subscriptionKeys().size(), 4U);
    EXPECT_EQ(executable.state().systemAudioCaptureState, running) << "kept until the new start's outcome";

    // Must come before the wait, which would otherwise never see the held start finish.
    replacement->holdStarts(false);
    executable.waitForCaptureTasks();
    EXPECT_EQ(executable.state().systemAudioCaptureState, running);
    EXPECT_EQ(executable.state().microphoneCaptureState, running);
    EXPECT_EQ(old->stops(), 1);
    settleNotifications();
    // One line in all three cases: even a replaced source that fails to stop leaves no error line,
    // no report and no error in the state.
    EXPECT_EQ(lines(), std::vector<std::string>{"[Executable] Starting to capture audio..."});
    EXPECT_EQ(reporter_->reports().size(), reportsBefore);
    stop();
  }
}

TEST_F(CaptureTest, DeviceIdOnStartSelectsTheMicrophoneDeviceOrOnlyLogsWhyNot) {
  struct Case {
    const char* name;
    bool runningBefore;
    std::optional<std::string> deviceID;
    std::function<void()> fault;
    std::optional<std::string> errorLine;
    std::string inputAfter;
  };
  const std::string noDevice = "Failure in setting microphone capture device: no device with identifier ";
  const std::string withID = "Failure in setting microphone capture device with identifier \"usb-2\": ";
  const auto lockRefused = std::make_shared<platform::NSError>("NSOSStatusErrorDomain", -50, "Device is busy");
  // A missing device or a refused lock leaves the built-in microphone in use. A refused input
  // leaves the session running without input, shown as an empty string. An empty id is looked up
  // like any other and is not taken to mean "no choice".
  const std::vector<Case> cases{
      {"no device of that id, first start", false, "Nope", {}, noDevice + "\"Nope\" exists", builtInMicrophone},
      {"no device of that id, while running", true, "Nope", {}, noDevice + "\"Nope\" exists", builtInMicrophone},
      {"a present but empty id", true, "", {}, noDevice + "\"\" exists", builtInMicrophone},
      {"another device, first start", false, usbMicrophone, {}, std::nullopt, usbMicrophone},
      {"another device, while running", true, usbMicrophone, {}, std::nullopt, usbMicrophone},
      {"a device that cannot be locked", true, usbMicrophone,
       [&] { system_->failLockForConfiguration(usbMicrophone, lockRefused); },
       withID + "Error Domain=NSOSStatusErrorDomain Code=-50 \"Device is busy\"", builtInMicrophone},
      {"a device whose input the session refuses", true, usbMicrophone,
       [&] { system_->refuseSessionInput(usbMicrophone, true); }, withID + "Audio capture input is not valid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& executable = makeExecutable();
    if (c.runningBefore) start(nullptr);
    // The fault comes after the first start, which therefore succeeds with the built-in
    // microphone; only the selection that follows meets it.
    if (c.fault) c.fault();
    clearLog();

    start(nullptr, c.deviceID);
    EXPECT_TRUE(microphone()->isRunning()) << "a failed selection does not stop the start";
    EXPECT_EQ(executable.state().microphoneCaptureState, running);
    EXPECT_EQ(microphoneInput(), c.inputAfter);
    // Counts the failure lines whatever their ending, so together with the exact count below it
    // proves that there is no second line with another text.
    const auto failures = log_.countContaining("Failure in setting microphone capture device");
    if (c.errorLine) {
      EXPECT_EQ(failures, 1U);
      EXPECT_EQ(count(LogLevel::error, TovraProcess::microphoneAudioCapture, *c.errorLine), 1U);
    } else {
      EXPECT_EQ(failures, 0U);
    }
    EXPECT_EQ(count(LogLevel::info, TovraProcess::microphoneAudioCapture, "Starting microphone capture"),
              c.runningBefore ? 0U : 1U)
        << "a running microphone is not started again";
    EXPECT_TRUE(reporter_->reports().empty());

    // The simulated system outlives this executable, so a fault left in place would reach the next
    // case.
    system_->failLockForConfiguration(usbMicrophone, nullptr);
    system_->refuseSessionInput(usbMicrophone, false);
    stop();
  }
}

// The state is written first, then the line, then the report; the error's type picks the state.
TEST_F(CaptureTest, AFailedStartIsStoredLoggedAndReportedAccordingToTheErrorsType) {
  struct Case {
    const char* name;
    bool tap;
    std::exception_ptr error;
    Capture systemAudio;
    Capture microphone;
    LogLevel level;
    TovraProcess tag;
    std::string line;
    std::optional<Report> report;  // none: the report's text is the error's what()
  };
  const std::string declined = "The user declined the capture";
  // An error of a source's own type touches that source's state only, and "already running"
  // changes no state at all. An error that belongs to neither source marks both but keeps their
  // status: system audio becomes idle with the text, the microphone stays running with the same
  // text. For the platform error the states hold the short message, while the report holds domain,
  // code and message.
  const std::vector<Case> cases{
      {"screen capture refused", false, errorOf(SystemAudioCaptureError::accessDenied),
       {AudioCaptureStateType::idle, true, "Access to screen capture has not been granted by the user"}, running,
       LogLevel::error, TovraProcess::systemAudioCapture,
       "Failure in system audio capture: Access to screen capture has not been granted by the user",
       reportOf(SystemAudioCaptureError::accessDenied)},
      {"screen capture already running", false, errorOf(SystemAudioCaptureError::alreadyRunning), idle, running,
       LogLevel::error, TovraProcess::systemAudioCapture,
       "Failure in system audio capture: Capture session is already running",
       reportOf(SystemAudioCaptureError::alreadyRunning)},
      {"tap not created", true, errorOf(CoreAudioTapCaptureError::tapCreationFailed),
       {AudioCaptureStateType::idle, true, "Failed to create global audio tap"}, running, LogLevel::error,
       TovraProcess::systemAudioCapture, "Failure in system audio capture: Failed to create global audio tap",
       reportOf(CoreAudioTapCaptureError::tapCreationFailed)},
      {"tap already running", true, errorOf(CoreAudioTapCaptureError::alreadyRunning), idle, running,
       LogLevel::error, TovraProcess::systemAudioCapture,
       "Failure in system audio capture: Capture session is already running",
       reportOf(CoreAudioTapCaptureError::alreadyRunning)},
      {"a microphone error from the system-audio source", false, errorOf(MicrophoneAudioCaptureError::invalidInput),
       idle, {AudioCaptureStateType::idle, true, "Audio capture input is not valid"}, LogLevel::error,
       TovraProcess::microphoneAudioCapture, "Failure in microphone audio capture: Audio capture input is not valid",
       reportOf(MicrophoneAudioCaptureError::invalidInput)},
      {"microphone already running", false, errorOf(MicrophoneAudioCaptureError::alreadyRunning), idle, running,
       LogLevel::error, TovraProcess::microphoneAudioCapture,
       "Failure in microphone audio capture: Capture session is already running",
       reportOf(MicrophoneAudioCaptureError::alreadyRunning)},
      {"a platform error", false, platformError(), {AudioCaptureStateType::idle, true, declined},
       {AudioCaptureStateType::running, true, declined}, LogLevel::error, TovraProcess::executable,
       "Failed to start audio capture: " + declined,
       Report{{}, "Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain Code=-3801 \"" + declined + "\""}},
      {"an error of another type", false, otherError(), {AudioCaptureStateType::idle, true, "simulated failure"},
       {AudioCaptureStateType::running, true, "simulated failure"}, LogLevel::error, TovraProcess::executable,
       "Failed to start audio capture: simulated failure", Report{{}, "simulated failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reporter for each case lets the comparison below demand exactly one report.
    reporter_ = std::make_shared<RecordingErrorReporter>();
    auto& executable = makeExecutable();
    start(nullptr);  // the microphone runs first, so that the order of the two start tasks is fixed
    ASSERT_EQ(executable.state().microphoneCaptureState, running);
    clearLog();

    std::shared_ptr<FakeSource> source = c.tap ? std::shared_ptr<FakeSource>(std::make_shared<ProcessTapFake>())
                                               : std::make_shared<ScreenCaptureFake>();
    source->failStarts(c.error);
    std::optional<ExecutableState> stateAtReport;
    std::size_t linesAtReport = 0;
    // Takes its picture while the report is being made, so whatever is written after the report
    // would be missing from it. start() waits for the tasks, so both variables are filled before
    // they are read.
    reporter_->onReport = [&] {
      stateAtReport = executable.state();
      linesAtReport = count(c.level, c.tag, c.line);
    };
    start(source);

    const auto state = executable.state();
    EXPECT_EQ(state.systemAudioCaptureState, c.systemAudio);
    EXPECT_EQ(state.microphoneCaptureState, c.microphone);
    EXPECT_EQ(count(c.level, c.tag, c.line), 1U);
    EXPECT_EQ(reporter_->reports(), std::vector{*c.report});
    EXPECT_EQ(stateAtReport, state) << "the state is written before the report";
    EXPECT_EQ(linesAtReport, 1U) << "the line is logged before the report";
    EXPECT_EQ(subscribers(*source), 2U) << "a failed start keeps its subscriptions";
    stop();
  }
}

TEST_F(CaptureTest, AFailedStopIsStoredLoggedAndReportedAndEndsTheStop) {
  struct Case {
    const char* name;
    bool tap;
    std::exception_ptr error;
    Capture systemAudio;
    Capture microphone;
    TovraProcess tag;
    std::string line;
  };
  // The error's type, not the source that threw it, picks the state. A microphone error thrown by
  // the system-audio source leaves system audio running without an error and puts the text on the
  // microphone. "Not running" changes nothing, so system audio still says running. An error of
  // another type marks both states but keeps their different statuses, running and idle.
  const std::vector<Case> cases{
      {"screen capture fails", false, errorOf(SystemAudioCaptureError::captureFailed),
       {AudioCaptureStateType::running, true, "Failed to start capturing system audio"}, idle,
       TovraProcess::systemAudioCapture, "Failure in system audio capture: Failed to start capturing system audio"},
      {"screen capture not running", false, errorOf(SystemAudioCaptureError::notRunning), running, idle,
       TovraProcess::systemAudioCapture, "Failure in system audio capture: Capture session is not running"},
      {"tap fails", true, errorOf(CoreAudioTapCaptureError::unknownError),
       {AudioCaptureStateType::running, true, "Unknown error occurred"}, idle, TovraProcess::systemAudioCapture,
       "Failure in system audio capture: Unknown error occurred"},
      {"tap not running", true, errorOf(CoreAudioTapCaptureError::notRunning), running, idle,
       TovraProcess::systemAudioCapture, "Failure in system audio capture: Capture session is not running"},
      {"a microphone error from the system-audio source", false, errorOf(MicrophoneAudioCaptureError::invalidOutput),
       running, {AudioCaptureStateType::running, true, "Audio capture output is not valid"},
       TovraProcess::microphoneAudioCapture, "Failure in microphone audio capture: Audio capture output is not valid"},
      {"an error of another type", false, otherError(), {AudioCaptureStateType::running, true, "simulated failure"},
       {AudioCaptureStateType::idle, true, "simulated failure"}, TovraProcess::executable,
       "Failed to stop the audio capture: simulated failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_ = std::make_shared<RecordingErrorReporter>();
    auto& executable = makeExecutable();
    std::shared_ptr<FakeSource> source = c.tap ? std::shared_ptr<FakeSource>(std::make_shared<ProcessTapFake>())
                                               : std::make_shared<ScreenCaptureFake>();
    start(source);
    // Set after the start, so the sources are running and subscribed when the stop fails.
    source->failStops(c.error);
    clearLog();

    stop();
    const auto state = executable.state();
    EXPECT_EQ(state.systemAudioCaptureState, c.systemAudio);
    EXPECT_EQ(state.microphoneCaptureState, c.microphone);
    EXPECT_EQ(count(LogLevel::error, c.tag, c.line), 1U);
    EXPECT_EQ(reporter_->reports().size(), 1U);
    // The success line is not written after a failure, yet the subscriptions of both sources are
    // gone, so no chunk flows even though system audio may still be marked as running.
    EXPECT_EQ(log_.countContaining("Stopped the audio capture"), 0U);
    EXPECT_EQ(subscribers(*source), 0U);
    EXPECT_EQ(subscribers(*microphone()), 0U);
  }
}

// ---- "stop"

TEST_F(CaptureTest, StopCancelsEverySubscriptionStopsTheRunningSourcesAndClearsTheirErrors) {
  openReaders();
  auto& executable = makeExecutable();
  start(nullptr);  // the microphone first, so that its start cannot come after the failure
  const auto source = std::make_shared<ScreenCaptureFake>();
  // An error of no particular type puts its text on both states, which gives the later stop a
  // microphone error to clear.
  source->failStarts(otherError());
  start(source);
  ASSERT_EQ(executable.state().microphoneCaptureState, (Capture{AudioCaptureStateType::running, true, "simulated failure"}));
  source->failStarts(nullptr);
  start(std::make_shared<ScreenCaptureFake>());  // the listed source serves and now starts
  ASSERT_EQ(executable.state().systemAudioCaptureState, running);
  clearLog();

  stop();
  EXPECT_EQ(executable.state().systemAudioCaptureState, idle);
  EXPECT_EQ(executable.state().microphoneCaptureState, idle) << "the earlier error text is cleared";
  EXPECT_FALSE(source->isRunning());
  EXPECT_FALSE(microphone()->isRunning());
  EXPECT_EQ(listed(), (std::vector<std::string>{"microphone", "screen capture"}));
  // The keys remain while the subscriber counts drop to zero, so a key in the map does not prove a
  // live subscription.
  EXPECT_EQ(executable.subscriptionKeys().size(), 4U) << "cancelled handles stay in the map";
  EXPECT_EQ(subscribers(*source), 0U);
  EXPECT_EQ(subscribers(*microphone()), 0U);
  EXPECT_EQ(count(LogLevel::info, TovraProcess::executable, "Stopped the audio capture"), 1U);
  // The fake can publish without running, which tests the cancelled subscription itself and not
  // merely that the source is quiet.
  source->publish(countingChunk(0));
  EXPECT_TRUE(drain(systemReader_).empty()) << "no chunk reaches a pipe after a stop";

  start(std::make_shared<ScreenCaptureFake>());
  // Three attempts on the same source: the one that failed, the one that succeeded and the one
  // after the stop. The sources passed to the later starts were dropped each time.
  EXPECT_EQ(source->starts(), 3);
  EXPECT_EQ(subscribers(*source), 2U);
  EXPECT_EQ(executable.state().systemAudioCaptureState, running);
  EXPECT_EQ(executable.state().microphoneCaptureState, running);
  source->publish(countingChunk(1));
  // A new chunk number is used after the restart, so chunk 0 from the stopped period would be
  // noticed if it turned up late.
  EXPECT_EQ(samplesOf(drain(systemReader_)), concatenated(1, 1));
}

TEST_F(CaptureTest, StopWithNothingRunningCancelsAndSaysSoAndChangesNoState) {
  struct Case {
    const char* name;
    bool startFirst;
  };
  for (const auto& c : {Case{"before any start", false}, Case{"after the sources stopped by themselves", true}}) {
    SCOPED_TRACE(c.name);
    auto& executable = makeExecutable();
    const auto source = std::make_shared<ScreenCaptureFake>();
    if (c.startFirst) {
      start(source);
      // The sources are stopped directly, without a stop command to the executable, so the later
      // stop finds subscriptions to cancel but nothing running.
      source->stopCapturing();
      microphone()->stopCapturing();
    }
    const auto before = executable.state();
    clearLog();

    stop();
    EXPECT_EQ(executable.state(), before);
    // The single stop in the second case is the test's own call above; a count of 2 would mean
    // that the executable had stopped the source again.
    EXPECT_EQ(source->stops(), c.startFirst ? 1 : 0) << "a source that does not run is passed over";
    EXPECT_EQ(subscribers(*source), 0U);
    EXPECT_EQ(subscribers(*microphone()), 0U);
    settleNotifications();
    EXPECT_EQ(lines(), std::vector<std::string>{"[Executable] Stopped the audio capture"});
    EXPECT_TRUE(reporter_->reports().empty());
  }
}

// ---- Pipes and callbacks

TEST_F(CaptureTest, ASourceWithoutItsPipeIsStartedButItsChunksAndErrorsGoNowhere) {
  struct Case {
    const char* name;
    bool systemAudioPipeFails;
  };
  for (const auto& c : {Case{"microphone pipe", false}, Case{"system-audio pipe", true}}) {
    SCOPED_TRACE(c.name);
    // Removes what the round before left behind, so that only the pipe chosen by this case fails.
    std::filesystem::remove(paths_.systemAudioPipe);
    std::filesystem::remove(paths_.microphonePipe);
    // A regular file at the FIFO's path makes that one pipe fail, while the other is created
    // normally.
    std::ofstream(c.systemAudioPipeFails ? paths_.systemAudioPipe : paths_.microphonePipe) << "not a pipe";
    auto& executable = makeExecutable();
    // The failed pipe may already have been reported while the executable was created, so the
    // later check compares with this number and not with zero.
    const auto reportsAtStartUp = reporter_->reports().size();  // the failed pipe's
    const auto source = std::make_shared<ScreenCaptureFake>();
    clearLog();

    start(source);
    EXPECT_EQ(executable.state().systemAudioCaptureState, running);
    EXPECT_EQ(executable.state().microphoneCaptureState, running);
    const std::vector<std::string> expectedKeys =
        c.systemAudioPipeFails ? std::vector<std::string>{"microphone", "microphone-error"}
                               : std::vector<std::string>{"systemAudio", "systemAudio-error"};
    EXPECT_EQ(executable.subscriptionKeys(), expectedKeys);
    // The casts give both branches the common base type, so the reference binds to the source
    // itself and not to a copy.
    AudioCapture& unconnected = c.systemAudioPipeFails ? static_cast<AudioCapture&>(*source) : *microphone();
    EXPECT_EQ(subscribers(unconnected), 0U);
    // With no subscriber the error reaches nobody, so the number of reports has to stay the same.
    unconnected.errorStream().send(AudioProcessingError::noSampleBufferDescription());
    EXPECT_EQ(reporter_->reports().size(), reportsAtStartUp);
    EXPECT_EQ(log_.countContaining("Named pipe error"), 0U);
    stop();
  }
}

TEST_F(CaptureTest, ConversionErrorsBecomeMessagesAndNothingElse) {
  struct Case {
    const char* name;
    AudioProcessingError error;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no audio samples", AudioProcessingError::noAudioSamples("Buffer: 480 frames"),
       "Buffer has no audio samples: Buffer: 480 frames"},
      {"no format description", AudioProcessingError::noSampleBufferDescription(),
       "No sample buffer format description. Aborted PCM buffer creation."},
  };
  auto& executable = makeExecutable();
  const auto source = std::make_shared<ProcessTapFake>();
  start(source);
  const auto before = executable.state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sources are tried with each error: the message in the report does not say which one
    // sent it.
    for (AudioCapture* publisher : {static_cast<AudioCapture*>(microphone().get()), static_cast<AudioCapture*>(source.get())}) {
      const auto reportsBefore = reporter_->reports();
      clearLog();
      publisher->errorStream().send(c.error);
      // The reporter is kept over the whole test, so the expected list is the earlier reports plus
      // one. This also shows that the earlier ones were left alone.
      auto expected = reportsBefore;
      expected.push_back(Report{{}, c.message});
      EXPECT_EQ(reporter_->reports(), expected);
      EXPECT_TRUE(lines().empty());
    }
  }
  // A conversion error is not a capture failure: four of them leave status and error text of both
  // sources as they were.
  EXPECT_EQ(executable.state(), before);
}

// A reader that goes away costs one line and a count, not a line per chunk; writing resumes.
TEST_F(CaptureTest, AReaderThatGoesAwayAndComesBackCostsOneBrokenPipeLineAndACount) {
  openReaders();
  makeExecutable();
  const auto source = std::make_shared<ScreenCaptureFake>();
  start(source);
  source->publish(countingChunk(0));
  ASSERT_EQ(samplesOf(drain(systemReader_)), concatenated(0, 1));

  const std::string path = "\"" + paths_.systemAudioPipe + "\"";
  // The second run proves that the count and the "already logged" condition start afresh once
  // writing has resumed.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ::close(systemReader_);
    clearLog();
    // The first chunk finds no reader and causes the line; the other 49 are dropped silently. All
    // 50 enter the count that is logged later.
    for (std::size_t k = 1; k <= 50; ++k) source->publish(countingChunk(k));
    const std::vector<std::string> brokenLine{"[NamedPipe] Named pipe error in " + paths_.systemAudioPipe +
                                              ": Pipe is broken"};
    EXPECT_EQ(lines(), brokenLine);
    EXPECT_EQ(count(LogLevel::error, TovraProcess::namedPipe, "Named pipe error in " + paths_.systemAudioPipe +
                                                                   ": Pipe is broken"),
              1U);

    systemReader_ = openReader(paths_.systemAudioPipe);
    // The first chunk after the reader's return is itself written, and it triggers the warning
    // with the count. Chunks 1 to 50 are lost and not sent later.
    source->publish(countingChunk(51));
    EXPECT_EQ(samplesOf(drain(systemReader_)), concatenated(51, 1));
    EXPECT_EQ(count(LogLevel::warning, TovraProcess::namedPipe,
                    "Dropped 50 chunks for pipe " + path + " before writing resumed"),
              1U);
    EXPECT_EQ(lines().size(), 2U);
  }
  EXPECT_TRUE(reporter_->reports().empty()) << "pipe errors are only logged";
}

TEST_F(CaptureTest, AStalledReaderCostsOneBufferIsFullLinePerRunAndNeverHoldsTheCaptureUp) {
  openReaders();
  // The call returns the capacity that was really set, which the system may round up. The test
  // therefore checks only that it succeeded and later works out from the data how many chunks
  // fitted.
  ASSERT_GT(::fcntl(systemReader_, F_SETPIPE_SZ, 4096), 0);  // a small FIFO fills after two chunks
  makeExecutable();
  const auto source = std::make_shared<ScreenCaptureFake>();
  start(source);
  const std::string fullLine = "Named pipe error in " + paths_.systemAudioPipe + ": Buffer is full for message";

  std::size_t next = 0;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // The number goes on counting over the runs: the second begins at chunk 100, so data left from
    // the first run would fail the comparison.
    const std::size_t first = next;
    for (int k = 0; k < 100; ++k) source->publish(countingChunk(next++));  // returns although nobody reads
    // One more line per run, not per dropped chunk. Draining at the end of a run makes room, so
    // the next run starts with successful writes and the next full FIFO is reported again.
    EXPECT_EQ(count(LogLevel::error, TovraProcess::namedPipe, fullLine), static_cast<std::size_t>(run));
    const auto samples = samplesOf(drain(systemReader_));
    ASSERT_FALSE(samples.empty());
    // A chunk is written whole or not at all; a write cut short would leave a remainder here.
    ASSERT_EQ(samples.size() % chunkSamples, 0U);
    EXPECT_EQ(samples, concatenated(first, samples.size() / chunkSamples)) << "the chunks before the FIFO filled";
  }
}

// The screen-capture source delivers on a concurrent queue: its chunks reach the pipe one whole
// write after the other (ThreadSanitizer sees any overlap of the writes).
TEST_F(CaptureTest, OverlappingDeliveriesOfTheSystemAudioSourceAreWrittenOneAtATime) {
  openReaders();
  makeExecutable();
  const auto source = std::make_shared<ScreenCaptureFake>();
  start(source);

  // Four threads with 200 chunks of 2048 bytes make about 1.6 million bytes, far more than a FIFO
  // normally holds, so a reader has to empty it meanwhile.
  constexpr int threads = 4;
  constexpr int chunksPerThread = 200;
  std::atomic<bool> publishing{true};
  std::vector<char> received;
  std::thread reader([&] {
    while (publishing.load()) {
      // The wait ends after 10 ms even without data, so the thread notices soon that publishing is
      // over.
      pollfd entry{systemReader_, POLLIN, 0};
      ::poll(&entry, 1, 10);
      const auto bytes = drain(systemReader_);
      received.insert(received.end(), bytes.begin(), bytes.end());
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < threads; ++t) {
    publishers.emplace_back([&, t] {
      for (int k = 0; k < chunksPerThread; ++k) {
        // Every sample of a chunk has the same value, which names its origin: thread 2, chunk 37
        // gives 2037. This works while a thread sends fewer than 1000 chunks.
        source->publish(AudioCapture::Chunk(chunkSamples, static_cast<float>(t * 1000 + k)));
      }
    });
  }
  for (auto& publisher : publishers) publisher.join();
  // Cleared only after all publishers have ended. The reader may leave its loop with data still in
  // the FIFO, so one more drain follows once it has been joined.
  publishing = false;
  reader.join();
  const auto rest = drain(systemReader_);
  received.insert(received.end(), rest.begin(), rest.end());

  ASSERT_EQ(received.size() % chunkBytes, 0U);
  const auto samples = samplesOf(received);
  // Starts below zero so that thread 0's first chunk, whose value is 0, counts as greater.
  std::vector<float> lastOfThread(threads, -1.0F);
  for (std::size_t at = 0; at < samples.size(); at += chunkSamples) {
    const float value = samples[at];
    ASSERT_TRUE(std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(at),
                            samples.begin() + static_cast<std::ptrdiff_t>(at + chunkSamples),
                            [&](float sample) { return sample == value; }))
        << "a chunk mixed with another at sample " << at;
    const auto thread = static_cast<std::size_t>(value / 1000.0F);
    // Only the order is required, not that values follow without gaps, because a chunk that met a
    // full FIFO may have been dropped.
    EXPECT_GT(value, lastOfThread[thread]) << "one thread's chunks in its order";
    lastOfThread[thread] = value;
  }
}

// ---- The command loop

TEST_F(CaptureTest, StartCaUsesTheTapWhereTheSystemOffersItAndFallsBackWhereNot) {
  struct Case {
    const char* name;
    bool tapAvailable;
    std::string line;
    std::vector<std::string> expectedList;
    std::size_t fallbackLines;
  };
  const std::string fallback =
      "CoreAudio TapCapture is available only on macOS 14.2 or later. Falling back to ScreenCaptureKit.";
  // The last case has no tap either, but did not ask for one, so it logs no fallback.
  const std::vector<Case> cases{
      {"tap available", true, "start ca", {"microphone", "process tap"}, 0},
      {"tap not available", false, "start ca", {"microphone", "screen capture"}, 1},
      {"no mode", false, "start", {"microphone", "screen capture"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& executable = makeExecutable([&](Executable::Configuration& configuration) {
      // Copies the flag into the function, so it does not depend on the loop variable.
      configuration.processTapAvailable = [available = c.tapAvailable] { return available; };
    });
    clearLog();
    ExecutableCommandHandler handler(executable);
    CommandLoop::Options options;
    // The loop does not ask the system itself; it is told what the executable says. With false it
    // turns "start ca" into a screen-capture start before the handler is called.
    options.coreAudioTapAvailable = executable.processTapAvailable();
    CommandLoop loop(-1, handler, options);

    EXPECT_EQ(loop.handleLine(c.line), CommandLoop::Outcome::handled);
    executable.waitForCaptureTasks();
    EXPECT_EQ(listed(), c.expectedList);
    EXPECT_EQ(count(LogLevel::warning, TovraProcess::systemAudioCapture, fallback), c.fallbackLines);
    EXPECT_EQ(executable.state().systemAudioCaptureState, running);
    stop();
  }
}

// A few hundred commands in quick succession while both sources deliver: no deadlock, no data race
// (run it under ThreadSanitizer), well-formed replies, and a consistent executable afterwards.
TEST_F(CaptureTest, RandomCommandsInQuickSuccessionLeaveAConsistentExecutable) {
  auto& executable = makeExecutable();
  // Listens before the first "status" is handled, so that there is someone to receive each reply.
  testing::SocketListener statusListener(paths_.statusSocket);
  ExecutableCommandHandler handler(executable);
  CommandLoop loop(-1, handler);

  std::atomic<bool> done{false};
  std::atomic<int> replies{0};
  std::thread statusReader([&] {
    while (!done.load()) {
      // The time limit lets the thread look at the flag again when no message comes; without it
      // the join at the end could hang.
      const auto message = statusListener.receiveMessage(2s);
      if (!message) continue;
      // The last argument turns exceptions off: bad text gives a discarded value to check, where
      // an exception leaving the thread would end the whole process.
      const auto json = nlohmann::json::parse(*message, nullptr, false);
      EXPECT_FALSE(json.is_discarded()) << *message;
      for (const char* member : {"systemAudioCaptureState", "microphoneCaptureState"}) {
        const auto status = json[member]["status"];
        EXPECT_TRUE(status == "running" || status == "idle") << *message;
      }
      ++replies;
    }
  });
  // Chunks and conversion errors flow from whichever sources are listed while the commands run.
  std::thread deliveries([&] {
    for (std::size_t k = 0; !done.load(); ++k) {
      // The list is read while commands change it. The shared pointers keep a source alive for
      // this round even if it is replaced in the meantime.
      for (const auto& source : executable.audioCaptureSources()) {
        if (auto fake = std::dynamic_pointer_cast<FakeSource>(source)) {
          fake->publish(countingChunk(k));
          // One error for every 16 chunks, so the error path also runs against the commands.
          if (k % 16 == 0) fake->publishError(AudioProcessingError::noSampleBufferDescription());
        }
      }
      system_->deliver(builtInMicrophone, chunkSamples);
      std::this_thread::sleep_for(1ms);
    }
  });

  const std::vector<std::string> commands{"start", "start ca", "stop", "status"};
  // A fixed seed makes the sequence the same on each run with the same library, so only the timing
  // between the threads varies.
  std::mt19937 random(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, commands.size() - 1);
  int statuses = 0;
  for (int line = 0; line < 300; ++line) {
    const auto& command = commands[pick(random)];
    if (command == "status") ++statuses;
    EXPECT_EQ(loop.handleLine(command), CommandLoop::Outcome::handled);
  }
  // Lets the tasks of the random commands finish first, so that the last stop finds the sources as
  // they finally are and no late start can follow it.
  executable.waitForCaptureTasks();
  EXPECT_EQ(loop.handleLine("stop"), CommandLoop::Outcome::handled);
  executable.waitForCaptureTasks();
  // Replies arrive on another thread, so up to ten seconds are allowed. The flag is set only
  // afterwards, since the reader would otherwise leave with replies outstanding.
  for (int wait = 0; wait < 1000 && replies.load() < statuses; ++wait) std::this_thread::sleep_for(10ms);
  done = true;
  deliveries.join();
  statusReader.join();
  ASSERT_TRUE(system_->waitUntilDelivered());

  // Exactly one reply for each "status", with none lost or sent twice.
  EXPECT_EQ(replies.load(), statuses);
  const auto sources = executable.audioCaptureSources();
  ASSERT_EQ(sources.size(), 2U);
  EXPECT_NE(std::dynamic_pointer_cast<MicrophoneAudioCapture>(sources[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FakeSource>(sources[1]), nullptr);
  for (const auto& source : sources) {
    EXPECT_FALSE(source->isRunning());
    EXPECT_EQ(subscribers(*source), 0U);
  }
  // Read after the last tasks have ended and the other threads are joined, so nothing can change
  // it any more.
  const auto state = executable.state();
  // Only alreadyRunning and notRunning can happen here, and they leave the states alone.
  EXPECT_FALSE(state.systemAudioCaptureState.hasError);
  EXPECT_FALSE(state.microphoneCaptureState.hasError);
}

}  // namespace
}  // namespace tovra
