#pragma once

// A fresh simulated audio system with a manual clock, the source built on it and a log capture, per
// test. The microphone "mic-1" carries the counting signal, so a chunk tells which frames it holds.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Platform/Runtime/AnyCancellable.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "Support/LogCapture.hpp"
#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

namespace tovra::testing {

inline constexpr const char* micUID = "mic-1";
inline constexpr const char* usbUID = "usb-2";

class MicrophoneCaptureFixture : public ::testing::Test {
 protected:
  using Error = MicrophoneAudioCaptureError;

  // What the source's streams carried, with whether each chunk came on the output's queue.
  struct Received {
    std::vector<std::vector<float>> chunks;
    std::vector<bool> chunkOnSessionQueue;
    std::vector<AudioProcessingError> errors;
  };

  ~MicrophoneCaptureFixture() override;

  // Builds the system (with "mic-1" as the default input unless told otherwise) and the source, and
  // subscribes to both streams.
  void build(platform::SimulatedAudioSystem::Options options = {}, bool connectMicrophone = true);

  platform::SimulatedAudioSystem& system() { return *system_; }
  platform::AudioPlatform& audioPlatform() { return system_->platform(); }
  MicrophoneAudioCapture& source() { return *source_; }
  std::shared_ptr<MicrophoneAudioCapture>& sharedSource() { return source_; }

  // The one session of the system: the source's.
  std::shared_ptr<platform::AVCaptureSession> session();
  // The session's audio data output; null while it has none.
  std::shared_ptr<platform::AVCaptureAudioDataOutput> output();
  // The unique ids of the devices whose inputs the session holds, in its order.
  std::vector<std::string> inputDeviceIDs();

  // Another source on the same system, whose permission check runs on the fixture's pool too.
  std::shared_ptr<MicrophoneAudioCapture> makeSource();

  // Plugs in a device with the counting signal and lets its notice be handled.
  void connect(const char* uid);
  // `frames` frames of the device to every running session and then waits until they are handled.
  void deliver(std::size_t frames, const char* uid = micUID);
  // Lets every notification block queued so far run.
  void flushMainQueue();
  // Joins the permission check (and any other task the source gave the pool).
  void finishBackgroundTasks();

  Received received() const;
  // Lines at info level tagged AudioProcessing that describe a buffer.
  std::size_t describedBuffers() const;
  // The messages of every line tagged MicrophoneAudioCapture, in order.
  std::vector<std::string> microphoneLines() const;
  std::size_t microphoneCount(LogLevel level, std::string_view message) const {
    return capture_.count(level, TovraProcess::microphoneAudioCapture, message);
  }

  // Runs `operation` and checks that it throws the source's error `expected`.
  template <typename Operation>
  static void expectFailure(Operation&& operation, Error expected) {
    try {
      operation();
      ADD_FAILURE() << "no error, expected " << platform::caseText(expected);
    } catch (const std::system_error& error) {
      EXPECT_EQ(platform::errorCase<Error>(error.code()), expected) << error.what();
      EXPECT_EQ(std::string_view(error.what()), platform::caseText(expected));
    }
  }

  LogCapture capture_;

 private:
  // Declared in this order so that they go in reverse: subscriptions, source, its pool, platform.
  std::shared_ptr<platform::SimulatedAudioSystem> system_;
  std::unique_ptr<platform::TaskPool> pool_;
  std::shared_ptr<MicrophoneAudioCapture> source_;
  const platform::DispatchQueue* sessionQueue_ = nullptr;
  mutable std::mutex mutex_;
  Received received_;
  platform::AnyCancellable chunkSubscription_;
  platform::AnyCancellable errorSubscription_;
};

}  // namespace tovra::testing
