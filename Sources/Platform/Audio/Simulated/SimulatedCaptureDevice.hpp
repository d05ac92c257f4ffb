#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Audio/AVFoundation.hpp"

namespace platform {

// The capture-layer face of one simulated input device. It carries its own fault switches and lock
// count, so that locking needs no look-up in the hardware model.
class SimulatedCaptureDevice final : public AVCaptureDevice {
 public:
  SimulatedCaptureDevice(std::string uid, std::string name);

  std::string uniqueID() const override { return uid_; }
  std::string localizedName() const override { return name_; }
  void lockForConfiguration() override;
  void unlockForConfiguration() override;

  // How many successful locks are not yet unlocked.
  int lockCount() const;
  bool isConnected() const noexcept { return connected_.load(); }
  void setConnected(bool connected) noexcept { connected_.store(connected); }

  // Faults: null clears them.
  void setLockError(std::shared_ptr<NSError> error);
  void setInputCreationError(std::shared_ptr<NSError> error);
  std::shared_ptr<NSError> inputCreationError() const;
  void setSessionRefusesInput(bool refuses) noexcept { sessionRefusesInput_.store(refuses); }
  bool sessionRefusesInput() const noexcept { return sessionRefusesInput_.load(); }

 private:
  const std::string uid_;
  const std::string name_;
  std::atomic<bool> connected_{true};
  std::atomic<bool> sessionRefusesInput_{false};
  mutable std::mutex mutex_;
  int lockCount_ = 0;
  std::shared_ptr<NSError> lockError_;
  std::shared_ptr<NSError> inputCreationError_;
};

class SimulatedCaptureDeviceInput final : public AVCaptureDeviceInput {
 public:
  explicit SimulatedCaptureDeviceInput(std::shared_ptr<SimulatedCaptureDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<AVCaptureDevice> device() const override { return device_; }
  const std::shared_ptr<SimulatedCaptureDevice>& simulatedDevice() const noexcept { return device_; }

 private:
  std::shared_ptr<SimulatedCaptureDevice> device_;
};

}  // namespace platform
