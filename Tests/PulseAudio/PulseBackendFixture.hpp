#pragma once

// A test with its own private server and a backend connected to it. Skipped, visibly, where no
// pulseaudio binary exists.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/Pulse/PulseAudioBackend.hpp"
#include "Support/PulseTestServer.hpp"

namespace platform::testing {

// Collects what a stream hands over: every plane appended, the failure if any.
class StreamRecorder {
 public:
  // How many channels an interleaved hand-over carries in its one plane.
  explicit StreamRecorder(std::uint32_t interleavedChannels = 1) : interleavedChannels_(interleavedChannels) {}
  BackendStreamCallbacks callbacks();
  // Waits until at least `samples` samples of plane 0 arrived.
  bool waitForSamples(std::size_t samples);
  std::optional<BackendFailure> waitForFailure();
  std::vector<std::vector<float>> planes() const;
  std::size_t callbackCount() const;
  std::uint32_t largestHandOver() const;

 private:
  const std::uint32_t interleavedChannels_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<float>> planes_;
  std::optional<BackendFailure> failure_;
  std::size_t callbacks_ = 0;
  std::uint32_t largest_ = 0;
};

// Records device changes.
class ChangeRecorder {
 public:
  std::function<void(const BackendDeviceChange&)> observer();
  // Waits for a change of that kind for the device of that UID.
  bool waitFor(BackendDeviceChange::Kind kind, const std::string& uid);
  std::vector<BackendDeviceChange> changes() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BackendDeviceChange> changes_;
};

class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The device of that UID; fails the test when there is none.
  BackendDevice deviceNamed(const std::string& uid) const;
  // The server's tools against our server.
  static bool haveTools(std::initializer_list<const char*> programs, std::string& missing);

  PulseTestServer server_;
  std::shared_ptr<PulseAudioBackend> backend_;
  std::shared_ptr<std::vector<std::string>> infoLines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> infoMutex_ = std::make_shared<std::mutex>();
};

}  // namespace platform::testing
