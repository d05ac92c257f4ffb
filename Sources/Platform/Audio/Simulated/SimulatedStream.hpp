#pragma once

// A stream of the simulated system. Its core is shared between the handle its owner holds and the
// hardware that feeds it, so a callback that ends the handle (its owner goes from inside it) never
// pulls the core from under the running callback.
//
// Threads: whoever delivers (the real-time clock, a test stepping by hand) calls deliver() and
// fail(); one hand-over runs at a time, under the delivery lock that stop() takes as its barrier.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/CaptureFormatConverter.hpp"

namespace platform {

class SimulatedStreamCore {
 public:
  // The device's own rate and channel count (of the stream's direction); `runningChanged` is told
  // of every start and stop, outside every lock of the stream.
  SimulatedStreamCore(BackendStreamKind kind, BackendDeviceID device, std::uint32_t nativeRate,
                      std::uint32_t nativeChannels, const BackendStreamFormat& wanted, BackendStreamCallbacks callbacks,
                      std::function<void(bool running)> runningChanged);

  BackendStreamKind kind() const noexcept { return kind_; }
  BackendDeviceID device() const noexcept { return device_; }
  const BackendStreamFormat& format() const noexcept { return wanted_; }

  std::error_code start();
  void stop();
  bool isRunning() const noexcept { return running_.load(); }

  // Whole interleaved frames in the device's format; converted to the wanted format and handed to
  // the frames callback while the stream runs.
  void deliver(std::span<const float> native, std::uint64_t hostTimeNanoseconds);
  // Ends a running stream with the failure callback.
  void fail(const BackendFailure& failure);

 private:
  bool enterCallbackLocked();

  const BackendStreamKind kind_;
  const BackendDeviceID device_;
  const std::uint32_t nativeRate_;
  const std::uint32_t nativeChannels_;
  const BackendStreamFormat wanted_;
  const BackendStreamCallbacks callbacks_;
  const std::function<void(bool)> runningChanged_;

  std::atomic<bool> running_{false};
  std::atomic<std::thread::id> callbackThread_{};
  std::mutex deliveryMutex_;
  // Under the delivery lock.
  std::optional<CaptureFormatConverter> converter_;
  std::vector<float> converted_;
  std::vector<float> planar_;
  std::vector<const float*> planes_;
};

class SimulatedStream final : public BackendStream {
 public:
  explicit SimulatedStream(std::shared_ptr<SimulatedStreamCore> core) : core_(std::move(core)) {}
  ~SimulatedStream() override { core_->stop(); }

  const BackendStreamFormat& format() const noexcept override { return core_->format(); }
  BackendDeviceID device() const noexcept override { return core_->device(); }
  std::error_code start() override { return core_->start(); }
  void stop() override { core_->stop(); }
  bool isRunning() const noexcept override { return core_->isRunning(); }

 private:
  std::shared_ptr<SimulatedStreamCore> core_;
};

}  // namespace platform
