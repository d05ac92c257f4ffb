#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "Capturing/SystemAudioCapture/CoreAudioTapCaptureError.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCapture.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCaptureError.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"
#include "Platform/Runtime/PassthroughSubject.hpp"

namespace tovra::testing {

// A system-audio source with scripted start and stop outcomes that publishes chunks and conversion
// errors when told to. Like the real sources, a start of a running source fails with alreadyRunning
// and a stop of a stopped one with notRunning (cases of the kind's own error enumeration), and one
// start or stop runs at a time. The kinds are the concrete types below.
class FakeSource : public SystemAudioCapture {
 public:
  platform::PassthroughSubject<Chunk>& audioBufferStream() override { return chunks_; }
  platform::PassthroughSubject<AudioProcessingError>& errorStream() override { return errors_; }
  bool isRunning() const override { return running_.load(); }

  void startCapturing() override {
    std::unique_lock lock(mutex_);
    ++starts_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !holdStarts_; });
    if (startFailure_) std::rethrow_exception(startFailure_);
    if (running_.load()) failAlreadyRunning();
    running_.store(true);
  }

  void stopCapturing() override {
    const std::lock_guard lock(mutex_);
    ++stops_;
    changed_.notify_all();
    if (stopFailure_) std::rethrow_exception(stopFailure_);
    if (!running_.load()) failNotRunning();
    running_.store(false);
  }

  // Every later start (stop) fails with the error; null: they succeed again.
  void failStarts(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    startFailure_ = std::move(error);
  }
  void failStops(std::exception_ptr error) {
    const std::lock_guard lock(mutex_);
    stopFailure_ = std::move(error);
  }
  // While held, a start waits before it decides its outcome.
  void holdStarts(bool hold) {
    const std::lock_guard lock(mutex_);
    holdStarts_ = hold;
    changed_.notify_all();
  }
  // Waits until `count` starts (stops) have begun.
  void waitForStarts(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return starts_ >= count; });
  }
  void waitForStops(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stops_ >= count; });
  }

  int starts() const {
    const std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    const std::lock_guard lock(mutex_);
    return stops_;
  }

  void publish(const Chunk& chunk) { chunks_.send(chunk); }
  void publishError(const AudioProcessingError& error) { errors_.send(error); }

 protected:
  [[noreturn]] virtual void failAlreadyRunning() const = 0;
  [[noreturn]] virtual void failNotRunning() const = 0;

 private:
  platform::PassthroughSubject<Chunk> chunks_;
  platform::PassthroughSubject<AudioProcessingError> errors_;
  std::atomic<bool> running_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::exception_ptr startFailure_;
  std::exception_ptr stopFailure_;
  bool holdStarts_ = false;
  int starts_ = 0;
  int stops_ = 0;
};

template <typename E>
class FakeSystemAudioSource final : public FakeSource {
 protected:
  [[noreturn]] void failAlreadyRunning() const override { platform::throwError(E::alreadyRunning); }
  [[noreturn]] void failNotRunning() const override { platform::throwError(E::notRunning); }
};

using ScreenCaptureFake = FakeSystemAudioSource<SystemAudioCaptureError>;
using ProcessTapFake = FakeSystemAudioSource<CoreAudioTapCaptureError>;

}  // namespace tovra::testing
