#pragma once

// A test of the built utility as the desktop application drives it: the utility on a backend of the
// test's choosing, the status socket listened on, and the reading ends of both pipes open.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Support/FifoReader.hpp"
#include "Support/SocketListener.hpp"
#include "Support/UtilityProcess.hpp"

namespace tovra::testing {

class CapturingUtilityFixture : public ::testing::Test {
 public:
  struct Constants {
    static constexpr std::chrono::seconds waitBound{10};
    static constexpr const char* systemAudioPipe = "/tmp/tovrasystemaudio";
    static constexpr const char* microphonePipe = "/tmp/tovramicrophone";
    static constexpr const char* statusSocket = "/tmp/tovrastatus";
  };

 protected:
  // Starts the utility with these variables added to its environment (reporting always off), waits
  // for its start-up and opens both pipes.
  void startUtility(std::map<std::string, std::optional<std::string>> environment) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-capture-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logFolder_ = pattern;
    UtilityProcess::Options options;
    options.arguments = {"--log-path", logFolder_.string()};
    environment["SENTRY_DSN"] = "";
    options.environment = std::move(environment);
    utility_.emplace(std::move(options));
    ASSERT_TRUE(utility_->waitForStartUp(Constants::waitBound));
    systemAudio_.emplace(Constants::systemAudioPipe);
    microphone_.emplace(Constants::microphonePipe);
    ASSERT_TRUE(systemAudio_->waitUntilOpen());
    ASSERT_TRUE(microphone_->waitUntilOpen());
  }

  void TearDown() override {
    if (utility_ && utility_->writeLine("exit")) utility_->waitForExit(Constants::waitBound);
    utility_.reset();
    std::error_code ignored;
    if (!logFolder_.empty()) std::filesystem::remove_all(logFolder_, ignored);
  }

  nlohmann::json status() {
    if (!utility_->writeLine("status")) return {};
    const auto message = status_.receiveMessage(Constants::waitBound);
    return message ? nlohmann::json::parse(*message) : nlohmann::json{};
  }

  // Asks for the status until both capture states read `wanted`; the last status seen.
  nlohmann::json waitForCaptureStatus(const std::string& wanted) {
    nlohmann::json last;
    const auto deadline = std::chrono::steady_clock::now() + Constants::waitBound;
    while (std::chrono::steady_clock::now() < deadline) {
      last = status();
      if (last.is_object() && last["systemAudioCaptureState"]["status"] == wanted &&
          last["microphoneCaptureState"]["status"] == wanted) {
        return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  std::string log() const { return utility_->standardOutput(); }

  std::filesystem::path logFolder_;
  SocketListener status_{Constants::statusSocket};
  std::optional<UtilityProcess> utility_;
  std::optional<FifoReader> systemAudio_;
  std::optional<FifoReader> microphone_;
};

}  // namespace tovra::testing
