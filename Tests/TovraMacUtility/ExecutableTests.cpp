/*
 * Runs whole Executable objects against a simulated audio system, with real FIFOs and Unix sockets
 * in a temporary folder. The tests trigger start-up, status replies and device-list replies, then
 * compare four results: the state record, the log lines, the error reports and the text a listener
 * receives. The fixture builds each executable from its current system, reporter and paths, so a
 * test must change these before calling makeExecutable(). A listener has to exist before the reply
 * meant for it is sent, and leaving it out is how the tests provoke a connection failure.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Executable/ErrorReporter.hpp"
#include "Executable/Executable.hpp"
#include "Executable/SentryErrorReporter.hpp"
#include "RecordingErrorReporter.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Platform/ErrorReporting/SentrySDK.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "Streaming/NamedPipeError.hpp"
#include "Streaming/UnixSocketError.hpp"
#include "Support/StatusReplies.hpp"
#include "Support/LogCapture.hpp"
#include "Support/SocketListener.hpp"
#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

#include <nlohmann/json.hpp>

namespace tovra {
namespace {

using namespace std::chrono_literals;
using tovra::testing::LogCapture;
using tovra::testing::SocketListener;
using Channel = State<StreamingChannelStateType>;
using Capture = State<AudioCaptureStateType>;

// Upper limit for an event that is expected to happen. The wait ends as soon as the event arrives,
// so the full time is spent only when the test is about to fail.
constexpr auto waitBound = 10s;

// True once the descriptor is readable, which for a listening socket means that a connection is
// waiting to be accepted. A timeout makes poll() return 0 and an error -1, so both give false.
bool waitReadable(int fd, std::chrono::milliseconds bound) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(bound.count())) == 1;
}

using testing::RecordingErrorReporter;
using testing::reportOf;

using testing::startedUpStatus;

const Channel readyChannel{StreamingChannelStateType::ready, false, ""};
const Channel pipeCreationFailed{StreamingChannelStateType::unavailable, true, "Failed to create named pipe"};
const Channel socketConnectionFailed{StreamingChannelStateType::unavailable, true, "Failed to connect to socket"};

// Every executable gets a folder of its own for its pipes and sockets, a simulated system with
// manual clock, and a recording reporter; the kill command is never launched here.
class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the six X characters in place, so the pattern must be a writable array
    // and not a pointer to a literal. The folder name also has to stay short, because a Unix
    // socket path must fit into an address field of roughly a hundred bytes.
    char pattern[] = "/tmp/tovra-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    paths_.systemAudioPipe = folder_ + "/systemaudio";
    paths_.microphonePipe = folder_ + "/microphone";
    paths_.deviceListSocket = folder_ + "/devices";
    paths_.statusSocket = folder_ + "/status";
    system_ = platform::SimulatedAudioSystem::makeDefault(platform::SimulatedClock::manual);
  }
  void TearDown() override {
    // The executable goes first, so that it no longer uses the pipes when their folder is removed.
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    executable_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Builds an executable from the fixture's current members and keeps it in executable_; without
  // an argument it gets the recording reporter. The returned reference is valid until the next
  // call or reset. The new executable is created before the assignment destroys the previous one,
  // so a test that needs the old one gone first must reset executable_ itself.
  Executable& makeExecutable(std::shared_ptr<ErrorReporter> reporter = nullptr) {
    Executable::Configuration configuration;
    configuration.audioPlatform = platforms_.emplace_back(std::make_shared<platform::AudioPlatform>(system_->sharedBackend()));
    configuration.taskPool = &taskPool_;
    configuration.errorReporter = reporter ? std::move(reporter) : reporter_;
    configuration.paths = paths_;
    configuration.endOtherInstances = false;
    executable_ = Executable::create(std::move(configuration));
    return *executable_;
  }

  static ExecutableState startedUp() {
    auto state = ExecutableState::initial();
    state.systemAudioPipeState = readyChannel;
    state.microphonePipeState = readyChannel;
    return state;
  }

  // The temporary stream is closed at the end of the statement, so the content is in the file when
  // the function returns.
  static void plantRegularFile(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  // A file that can't be opened reads as an empty string.
  static std::string contentOf(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
  }
  // lstat() doesn't follow symbolic links, so a link to a FIFO doesn't count as one. A missing
  // path gives false.
  static bool isFIFO(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  }

  // Declared first and therefore destroyed last, so it outlives the pool and the executable, whose
  // work may still log.
  LogCapture log_;
  std::string folder_;
  Executable::Paths paths_;
  std::shared_ptr<platform::SimulatedAudioSystem> system_;
  std::shared_ptr<RecordingErrorReporter> reporter_ = std::make_shared<RecordingErrorReporter>();
  // Every backend made stays until the pool that ran the executables' background work is gone.
  std::vector<std::shared_ptr<platform::AudioPlatform>> platforms_;
  // The position matters, because members are destroyed in reverse order: the executable, then
  // this pool, then the platforms.
  platform::TaskPool taskPool_{4};
  std::unique_ptr<Executable> executable_;
};

TEST_F(ExecutableTest, StartUpSetsUpBothPipesAndSendsTheStartUpStatus) {
  // The listener must be in place before sendStatus(), which makes a single attempt and would
  // otherwise record a connection failure.
  SocketListener status(paths_.statusSocket);
  auto& executable = makeExecutable();

  EXPECT_TRUE(isFIFO(paths_.systemAudioPipe));
  EXPECT_TRUE(isFIFO(paths_.microphonePipe));
  ASSERT_NE(executable.audioStreamer(), nullptr);
  ASSERT_NE(executable.microphoneStreamer(), nullptr);
  EXPECT_EQ(executable.audioStreamer()->path(), paths_.systemAudioPipe);
  EXPECT_EQ(executable.microphoneStreamer()->path(), paths_.microphonePipe);
  const auto sources = executable.audioCaptureSources();
  ASSERT_EQ(sources.size(), 1U);
  EXPECT_NE(std::dynamic_pointer_cast<MicrophoneAudioCapture>(sources.front()), nullptr);

  executable.sendStatus();
  EXPECT_EQ(status.receiveMessage(), startedUpStatus);
  EXPECT_EQ(executable.state(), startedUp()) << "a status reply changes nothing";
  EXPECT_TRUE(reporter_->reports().empty());
}

TEST_F(ExecutableTest, StartUpLogsStartedBeforeSettingUpThePipesInOrder) {
  makeExecutable();
  const auto lines = log_.lines();
  // Index of the first line that contains the text, or lines.size() if there is none, since
  // find_if then returns end().
  const auto position = [&](const std::string& text) {
    const auto found = std::find_if(lines.begin(), lines.end(), [&](const auto& line) {
      return line.text.find(text) != std::string::npos;
    });
    return found - lines.begin();
  };
  const auto started = position(std::string(Executable::Constants::startedMessage));
  const auto systemAudio = position("Creating pipe \"" + paths_.systemAudioPipe + "\"");
  const auto microphone = position("Creating pipe \"" + paths_.microphonePipe + "\"");
  // This check covers all three lines. The comparisons below demand started < systemAudio <
  // microphone, so once microphone is below lines.size() the other two must have been found as
  // well. A missing system-audio line, for example, would get the index lines.size() and fail
  // against microphone.
  ASSERT_LT(microphone, static_cast<std::ptrdiff_t>(lines.size()));
  EXPECT_LT(started, systemAudio);
  EXPECT_LT(systemAudio, microphone);
  EXPECT_EQ(log_.count(LogLevel::info, TovraProcess::executable, "Started the executable"), 1U);
}

TEST_F(ExecutableTest, FIFOsLeftByAnEarlierRunAreReady) {
  makeExecutable();
  // Without this reset the second executable would be set up while the first still existed, which
  // is not the case of an earlier run that has ended.
  executable_.reset();
  auto& executable = makeExecutable();
  EXPECT_EQ(executable.state(), startedUp());
}

TEST_F(ExecutableTest, AFailedPipeIsUnavailableWhileTheOtherIsReady) {
  struct Case {
    const char* name;
    bool plantAtSystemAudio;
  };
  for (const auto& [name, plantAtSystemAudio] : {Case{"microphone pipe", false}, Case{"system-audio pipe", true}}) {
    SCOPED_TRACE(name);
    const std::string planted = plantAtSystemAudio ? paths_.systemAudioPipe : paths_.microphonePipe;
    const std::string other = plantAtSystemAudio ? paths_.microphonePipe : paths_.systemAudioPipe;
    // Both paths are cleared in each round, and removing a path that doesn't exist is no error. It
    // matters in the second round, where the first has left a regular file at the microphone path
    // and a FIFO at the system-audio path: opening that FIFO for writing in plantRegularFile()
    // would block until a reader came.
    std::filesystem::remove(paths_.systemAudioPipe);
    std::filesystem::remove(paths_.microphonePipe);
    plantRegularFile(planted, "not a pipe");
    // The log and the reporter start afresh, so the expected count of one holds for this round
    // alone. The new reporter must be set before makeExecutable(), which hands the current one to
    // the executable.
    log_.clear();
    reporter_ = std::make_shared<RecordingErrorReporter>();

    auto& executable = makeExecutable();
    const auto state = executable.state();
    EXPECT_EQ(plantAtSystemAudio ? state.systemAudioPipeState : state.microphonePipeState, pipeCreationFailed);
    EXPECT_EQ(plantAtSystemAudio ? state.microphonePipeState : state.systemAudioPipeState, readyChannel);
    EXPECT_EQ(plantAtSystemAudio ? executable.audioStreamer() : executable.microphoneStreamer(), nullptr);
    EXPECT_NE(plantAtSystemAudio ? executable.microphoneStreamer() : executable.audioStreamer(), nullptr);
    EXPECT_TRUE(isFIFO(other));
    EXPECT_EQ(contentOf(planted), "not a pipe") << "nothing is written into what lies at the path";
    EXPECT_EQ(log_.count(LogLevel::error, TovraProcess::namedPipe, "Failed to create named pipe"), 1U);
    EXPECT_EQ(reporter_->reports(), std::vector{reportOf(NamedPipeError::failedToCreate)});
    executable_.reset();
  }
}

TEST_F(ExecutableTest, AFailedPipeIsReportedToTheUnstartedClientWhichDiscardsIt) {
  // A TCP port standing in for the service: a report that was kept would be sent once the client
  // starts, and its connection would wait in the backlog.
  const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(service, 0);
  sockaddr_in address{};
  // The port stays zero from the initialisation, which lets the system choose a free one;
  // getsockname() below reads back which it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(service, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(service, 8), 0);
  // Goes in as the size of the buffer and comes back as the size of the address written.
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(service, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string dsn =
      "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/42";

  {
    // The inner block ends the client's life before the service socket is closed.
    platform::SentrySDK client(platform::SentrySDK::Options{8, std::chrono::seconds(1)});
    // An ordinary file at the pipe's path makes the creation fail during start-up, which is before
    // client.start() is called.
    plantRegularFile(paths_.microphonePipe, "");
    auto& executable = makeExecutable(std::make_shared<SentryErrorReporter>(client));
    EXPECT_EQ(executable.state().microphonePipeState, pipeCreationFailed);

    client.start(dsn);
    ASSERT_TRUE(client.isEnabled());
    // Flushing first gives a report that had been kept the chance to go out before the port is
    // checked for silence.
    EXPECT_TRUE(client.flush(2s));
    // Nothing is expected here, so a passing run waits the full 200 ms; that is why this bound is
    // short and waitBound is not used.
    EXPECT_FALSE(waitReadable(service, 200ms)) << "a report made before the start reached the service";

    // The same client does reach the service once started, so the silence above means something.
    client.captureMessage("after start");
    EXPECT_TRUE(waitReadable(service, waitBound));
    // Destroyed here, while the client that its reporter was given still exists.
    executable_.reset();
  }
  ::close(service);
}

TEST_F(ExecutableTest, DeviceListFailsWithoutListenerAndRecoversWithOne) {
  auto& executable = makeExecutable();
  // At the moment of the report the state is already changed and the line already logged.
  std::optional<Channel> stateAtReport;
  std::size_t linesAtReport = 0;
  reporter_->onReport = [&] {
    stateAtReport = executable.state().getDevicesSocketState;
    linesAtReport = log_.count(LogLevel::error, TovraProcess::unixSocket, "Unix socket error: Failed to connect to socket");
  };

  executable.sendDeviceList();
  EXPECT_EQ(executable.state().getDevicesSocketState, socketConnectionFailed);
  EXPECT_EQ(log_.count(LogLevel::error, TovraProcess::unixSocket, "Unix socket error: Failed to connect to socket"), 1U);
  EXPECT_EQ(reporter_->reports(), std::vector{reportOf(UnixSocketError::failedToConnect)});
  EXPECT_EQ(stateAtReport, socketConnectionFailed);
  EXPECT_EQ(linesAtReport, 1U);
  // The list is logged only when it has been sent, so the failed attempt leaves no such line.
  EXPECT_EQ(log_.countContaining("Audio device list: "), 0U);

  const std::string expected =
      R"([{"deviceId":"BuiltInMicrophoneDevice","deviceName":"Built-in Microphone","isDefaultDevice":true}])";
  // Created only now, so the first sendDeviceList() found nobody at this path and the second one
  // does.
  SocketListener devices(paths_.deviceListSocket);
  executable.sendDeviceList();
  EXPECT_EQ(devices.receiveMessage(), expected);
  EXPECT_EQ(executable.state().getDevicesSocketState, readyChannel) << "a later success clears the error";
  EXPECT_EQ(log_.count(LogLevel::info, TovraProcess::audioDeviceManager, "Audio device list: " + expected), 1U);
  // Still the one report from the failed attempt, as a success reports nothing.
  EXPECT_EQ(reporter_->reports().size(), 1U);

  auto expectedState = startedUp();
  expectedState.getDevicesSocketState = readyChannel;
  EXPECT_EQ(executable.state(), expectedState) << "only the device-list entry changes";
}

TEST_F(ExecutableTest, WithoutInputDevicesTheListIsEmpty) {
  // Replaces the default system with an empty one, to which only an output device is connected.
  // This must come before makeExecutable(), which takes its backend from system_.
  system_ = std::make_shared<platform::SimulatedAudioSystem>();
  system_->connectDevice(platform::SimulatedDeviceSpec::output("Speaker", "Speaker"));
  SocketListener devices(paths_.deviceListSocket);
  auto& executable = makeExecutable();

  executable.sendDeviceList();
  // No input devices means an empty array that is still sent and logged like any other list, and
  // the channel counts as ready.
  EXPECT_EQ(devices.receiveMessage(), "[]");
  EXPECT_EQ(log_.count(LogLevel::info, TovraProcess::audioDeviceManager, "Audio device list: []"), 1U);
  EXPECT_EQ(executable.state().getDevicesSocketState, readyChannel);
}

TEST_F(ExecutableTest, StatusWithoutListenerIsLoggedAndReportedAndChangesNothing) {
  auto& executable = makeExecutable();
  executable.sendDeviceList();  // a failed device list, so that the record holds an error to keep
  const auto before = executable.state();
  std::size_t linesAtReport = 0;
  // Set after the failed device list, so the callback sees only the report of the status reply.
  reporter_->onReport = [&] {
    linesAtReport = log_.count(LogLevel::error, TovraProcess::unixSocket, "Unix socket error: Failed to connect to socket");
  };

  executable.sendStatus();
  // A failed status reply leaves no trace in the record, unlike a failed device list, which
  // changes getDevicesSocketState.
  EXPECT_EQ(executable.state(), before);
  // One line comes from the device list above and one from the status reply. The callback also
  // reads 2, which shows that the second line was written before its report.
  EXPECT_EQ(log_.count(LogLevel::error, TovraProcess::unixSocket, "Unix socket error: Failed to connect to socket"), 2U);
  EXPECT_EQ(linesAtReport, 2U) << "the line comes before the report";
  // The parentheses make a vector of two equal reports; braces would be read as a list of
  // elements.
  EXPECT_EQ(reporter_->reports(), std::vector(2, reportOf(UnixSocketError::failedToConnect)));

  // The next status simply tries again.
  SocketListener status(paths_.statusSocket);
  executable.sendStatus();
  const auto message = status.receiveMessage();
  ASSERT_TRUE(message.has_value());
  // The status gets through this time, yet still carries the old device-list error, because only
  // another device-list reply changes that entry.
  EXPECT_NE(message->find(R"("getDevicesSocketState":{"status":"unavailable","hasError":true,)"
                          R"("errorMessage":"Failed to connect to socket"})"),
            std::string::npos)
      << *message;
}

// Writers set whole entries from several threads while the command thread copies and sends the
// record: every copy and every message shows each entry as one of the values written, never mixed.
TEST_F(ExecutableTest, StatusCopiesNeverShowAnEntryHalfChanged) {
  auto& executable = makeExecutable();
  // The two values differ in status, error flag and message, so any mixture of them falls outside
  // the allowed set. Running with hasError true, for example, matches neither.
  const Capture running{AudioCaptureStateType::running, false, ""};
  const Capture failed{AudioCaptureStateType::idle, true, "Access to screen capture has not been granted by the user"};
  // The untouched idle entry is allowed too, because a copy may be taken before a writer has made
  // its first change.
  const std::vector<Capture> allowed{{AudioCaptureStateType::idle, false, ""}, running, failed};
  const auto isAllowed = [&](const Capture& entry) {
    return std::find(allowed.begin(), allowed.end(), entry) != allowed.end();
  };

  std::atomic<bool> stop{false};
  // Declared after the values the threads refer to, so these outlive the joins in the jthread
  // destructors.
  std::vector<std::jthread> writers;
  for (int writer = 0; writer < 3; ++writer) {
    // The writer number is captured by value, since the loop variable changes while the threads
    // run.
    writers.emplace_back([&, writer] {
      for (int round = 0; !stop.load(); ++round) {
        // Neighbouring writers start with different values: in round 0, writer 0 has the sum 0 and
        // sets running, while writer 1 has the sum 1 and sets failed. Each writer then alternates
        // from round to round.
        const auto& entry = (round + writer) % 2 == 0 ? running : failed;
        // Both entries are set inside one changeState() call. The equality checks below rely on
        // that, as two separate calls would let a copy fall in between.
        executable.changeState([&](ExecutableState& state) {
          state.systemAudioCaptureState = entry;
          state.microphoneCaptureState = entry;
        });
      }
    });
  }

  SocketListener status(paths_.statusSocket);
  for (int copy = 0; copy < 2000; ++copy) {
    const auto state = executable.state();
    ASSERT_TRUE(isAllowed(state.systemAudioCaptureState));
    ASSERT_EQ(state.systemAudioCaptureState, state.microphoneCaptureState) << "one change sets both together";
  }
  for (int message = 0; message < 20; ++message) {
    executable.sendStatus();
    const auto text = status.receiveMessage();
    ASSERT_TRUE(text.has_value());
    // Parsing the received text extends the check from the copy in memory to the message as it was
    // sent.
    const auto json = nlohmann::json::parse(*text);
    const Capture systemAudio{json["systemAudioCaptureState"]["status"] == "running" ? AudioCaptureStateType::running
                                                                                      : AudioCaptureStateType::idle,
                              json["systemAudioCaptureState"]["hasError"].get<bool>(),
                              json["systemAudioCaptureState"]["errorMessage"].get<std::string>()};
    EXPECT_TRUE(isAllowed(systemAudio)) << *text;
    // The two captures were set together, so their JSON objects must be equal in every message.
    EXPECT_EQ(json["systemAudioCaptureState"], json["microphoneCaptureState"]) << *text;
  }
  stop = true;
}

}  // namespace
}  // namespace tovra
