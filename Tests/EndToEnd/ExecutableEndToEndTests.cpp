/*
 * Runs the full utility on the simulated audio backend and checks what a controlling program sees
 * at the fixed /tmp paths. Commands go in through standard input, replies come back through
 * SocketListener objects set up before the launch, and audio is read from a FIFO. Log lines serve
 * as proof and as points to wait for. The paths are shared and a new instance ends older ones, so
 * tests in the same place must run one after another. Each test finishes its last utility with
 * expectEnded.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Support/StatusReplies.hpp"
#include "Support/SocketListener.hpp"
#include "Support/UtilityProcess.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::SocketListener;
using testing::UtilityProcess;

constexpr auto waitBound = 10s;

// The fixed places the utility uses.
constexpr const char* systemAudioPipe = "/tmp/tovrasystemaudio";
constexpr const char* microphonePipe = "/tmp/tovramicrophone";
constexpr const char* deviceListSocket = "/tmp/tovradevices";
constexpr const char* statusSocket = "/tmp/tovrastatus";

using testing::startedUpStatus;

// lstat does not follow links, so even a link that leads nowhere counts as something at the path.
bool exists(const char* path) {
  struct stat status {};
  return ::lstat(path, &status) == 0;
}

// A link to a FIFO is not taken for one, so SetUp refuses it.
bool isFIFO(const char* path) {
  struct stat status {};
  return ::lstat(path, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Each run logs into a folder of its own and reports nowhere. The FIFOs that a run leaves at the
// fixed paths are removed again when they were not there before the test.
class ExecutableEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-exe-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logFolder_ = pattern;
    for (std::size_t i = 0; i < pipes_.size(); ++i) {
      // Remembered before any utility runs, as afterwards a FIFO made by the run looks the same as
      // one that was there.
      hadFIFO_[i] = isFIFO(pipes_[i]);
      ASSERT_TRUE(hadFIFO_[i] || !exists(pipes_[i])) << pipes_[i] << " holds something other than a FIFO";
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < pipes_.size(); ++i) {
      // The type is checked again, so that only a FIFO is unlinked.
      if (!hadFIFO_[i] && isFIFO(pipes_[i])) ::unlink(pipes_[i]);
    }
    std::error_code ignored;
    std::filesystem::remove_all(logFolder_, ignored);
  }

  UtilityProcess::Options options() const {
    UtilityProcess::Options result;
    result.arguments = {"--log-path", logFolder_.string()};
    // The tests below count on this backend's single device and its 0.25 tone.
    result.environment = {{"SENTRY_DSN", ""}, {"TOVRA_AUDIO_BACKEND", "simulated"}};
    return result;
  }

  // Ends the utility with "exit", once its command that ends other instances is done, so that the
  // command cannot end the utility of the next test.
  static void expectEnded(UtilityProcess& utility) {
    // Only an EXPECT, so that a late start-up still leads to the "exit" below.
    EXPECT_TRUE(utility.waitForStartUp(waitBound));
    ASSERT_TRUE(utility.writeLine("exit"));
    const auto status = utility.waitForExit(waitBound);
    ASSERT_TRUE(status.has_value()) << "the utility did not end in time";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
  }

  std::filesystem::path logFolder_;
  // Index 0 is the system audio and 1 the microphone, in hadFIFO_ too; a test below uses
  // hadFIFO_[1] directly.
  std::array<const char*, 2> pipes_{systemAudioPipe, microphonePipe};
  std::array<bool, 2> hadFIFO_{};
};

TEST_F(ExecutableEndToEnd, RepliesWithTheStartUpStatusAndTheDeviceList) {
  SocketListener status(statusSocket);
  SocketListener devices(deviceListSocket);
  UtilityProcess utility(options());

  // Sent without waiting for start-up: a command written this early must be kept and answered.
  ASSERT_TRUE(utility.writeLine("status"));
  const auto first = status.receiveMessage();
  ASSERT_TRUE(first.has_value());
  // Compared as text, so the order of the keys counts, unlike in the parsed comparisons below.
  EXPECT_EQ(*first, startedUpStatus);
  EXPECT_TRUE(isFIFO(systemAudioPipe));
  EXPECT_TRUE(isFIFO(microphonePipe));

  ASSERT_TRUE(utility.writeLine("getDevices"));
  const auto list = devices.receiveMessage();
  ASSERT_TRUE(list.has_value());
  const auto parsed = json::parse(*list);
  ASSERT_TRUE(parsed.is_array()) << *list;
  ASSERT_EQ(parsed.size(), 1U) << *list;
  EXPECT_TRUE(parsed[0].at("deviceId").is_string());
  EXPECT_FALSE(parsed[0].at("deviceId").get<std::string>().empty());
  EXPECT_EQ(parsed[0].at("deviceName"), "Built-in Microphone");
  EXPECT_EQ(parsed[0].at("isDefaultDevice"), true);
  // No keys beyond the three checked above.
  EXPECT_EQ(parsed[0].size(), 3U);
  EXPECT_TRUE(utility.waitForOutput("Audio device list: " + *list + "\n"));

  ASSERT_TRUE(utility.writeLine("status"));
  const auto second = status.receiveMessage();
  ASSERT_TRUE(second.has_value());
  // Asked again after the list was delivered, when the device socket must read as ready.
  EXPECT_EQ(json::parse(*second).at("getDevicesSocketState"),
            json::parse(R"({"status":"ready","hasError":false,"errorMessage":""})"));

  expectEnded(utility);
}

TEST_F(ExecutableEndToEnd, ARegularFileAtAPipePathMakesThatPipeUnavailable) {
  ::unlink(microphonePipe);
  // The unlink comes first because opening a FIFO for writing would block until someone reads it.
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // utility starts.
  std::ofstream(microphonePipe) << "left here";
  SocketListener status(statusSocket);
  UtilityProcess utility(options());

  ASSERT_TRUE(utility.writeLine("status"));
  const auto message = status.receiveMessage();
  ASSERT_TRUE(message.has_value());
  const auto parsed = json::parse(*message);
  EXPECT_EQ(parsed.at("microphonePipeState"),
            json::parse(R"({"status":"unavailable","hasError":true,"errorMessage":"Failed to create named pipe"})"));
  EXPECT_EQ(parsed.at("systemAudioPipeState"), json::parse(R"({"status":"ready","hasError":false,"errorMessage":""})"));
  EXPECT_TRUE(utility.waitForOutput("Failed to create named pipe\n"));
  expectEnded(utility);

  std::ifstream file(microphonePipe);
  // The utility must neither replace the file nor write into it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "left here");
  // Put back what was there before.
  ::unlink(microphonePipe);
  // TearDown only removes FIFOs, so one that was there before has to be made again here.
  if (hadFIFO_[1]) ::mkfifo(microphonePipe, 0644);
}

TEST_F(ExecutableEndToEnd, ASecondInstanceEndsTheFirst) {
  UtilityProcess first(options());
  ASSERT_TRUE(first.waitForStartUp(waitBound)) << "the first instance's own command must not end the second";

  UtilityProcess second(options());
  const auto firstStatus = first.waitForExit(waitBound);
  ASSERT_TRUE(firstStatus.has_value()) << "the first instance was not ended";
  // Nothing was written to the first instance, so its end must come from the second one's
  // start-up.
  EXPECT_TRUE(firstStatus->signaled);
  EXPECT_EQ(firstStatus->signal, SIGTERM);

  ASSERT_TRUE(second.waitForOutput("Started the executable"));
  EXPECT_TRUE(second.isRunning());
  expectEnded(second);
}

// The microphone of the simulated system (a 0.25 tone at 48 kHz) flows into its pipe after "start"
// and stops after "stop"; "status" follows both. The system-audio sources are not built yet.
TEST_F(ExecutableEndToEnd, StartCapturesTheMicrophoneIntoItsPipeAndStopEndsIt) {
  // Made before the launch so that the reading end is already open when the utility starts.
  if (!exists(microphonePipe)) {
    ASSERT_EQ(::mkfifo(microphonePipe, 0644), 0);
  }
  // Without O_NONBLOCK this open would wait for a writer, and the utility is not running yet.
  const int reader = ::open(microphonePipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  SocketListener status(statusSocket);
  UtilityProcess utility(options());
  ASSERT_TRUE(utility.waitForStartUp(waitBound));

  // Reads what arrives for `duration`, as float samples.
  const auto readFor = [&](std::chrono::milliseconds duration) {
    std::vector<char> bytes;
    std::vector<char> buffer(64 * 1024);
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      // The 20 ms limit brings the loop back to its deadline when nothing arrives. A wake-up
      // without POLLIN, such as a hang-up, has nothing to read.
      pollfd entry{reader, POLLIN, 0};
      if (::poll(&entry, 1, 20) != 1 || (entry.revents & POLLIN) == 0) continue;
      const auto n = ::read(reader, buffer.data(), buffer.size());
      if (n > 0) bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    // The division drops an incomplete last float, so the byte count is returned as well: 4098
    // bytes give 1024 samples and the count 4098, which fails the chunk check below.
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return std::pair{samples, bytes.size()};
  };
  const auto captureStates = [&] {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a lambda that returns a value.
    EXPECT_TRUE(utility.writeLine("status"));
    const auto message = status.receiveMessage();
    EXPECT_TRUE(message.has_value());
    // A missing reply becomes an empty object and two empty strings, which match neither "running"
    // nor "idle".
    const auto parsed = json::parse(message.value_or("{}"));
    return std::pair{parsed.value("systemAudioCaptureState", json::object()).value("status", ""),
                     parsed.value("microphoneCaptureState", json::object()).value("status", "")};
  };

  ASSERT_TRUE(utility.writeLine("start"));
  const auto [samples, byteCount] = readFor(1000ms);
  // A chunk of 2048 bytes is 512 floats.
  EXPECT_EQ(byteCount % 2048, 0U) << "whole chunks only";
  // A full second is 48,000 samples; asking for more than 24,000 leaves room for the capture to
  // get going.
  EXPECT_GT(samples.size(), 48'000U / 2) << "about a second of the microphone";
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float sample) { return std::fabs(sample) <= 0.25F; }));
  EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 0.2F) << "the tone, not silence";
  EXPECT_EQ(captureStates(), (std::pair<std::string, std::string>{"running", "running"}));

  ASSERT_TRUE(utility.writeLine("stop"));
  // Waiting for this line first keeps the status below from being asked while the stop is still
  // under way.
  ASSERT_TRUE(utility.waitForOutput("[Executable] Stopped the audio capture"));
  EXPECT_EQ(captureStates(), (std::pair<std::string, std::string>{"idle", "idle"}));
  readFor(100ms);  // what was under way
  // A capture still running would bring about 57,600 bytes in this time: 48,000 samples a second,
  // 4 bytes each, for 0.3 seconds.
  EXPECT_EQ(readFor(300ms).second, 0U) << "nothing more after the stop";

  ::close(reader);
  expectEnded(utility);
}

}  // namespace
}  // namespace tovra
