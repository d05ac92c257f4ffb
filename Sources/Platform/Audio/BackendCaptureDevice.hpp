#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/AudioBackend.hpp"

namespace platform {

// The capture-layer face of one backend device with inputs. One object stands for the device while
// it is connected; the capture layer marks it disconnected when the backend reports it gone. Its
// lock is consulted in the backend's fault plan ("lockForConfiguration", subject: the UID).
class BackendCaptureDevice final : public AVCaptureDevice {
 public:
  BackendCaptureDevice(std::shared_ptr<AudioBackend> backend, BackendDeviceID id, std::string uid, std::string name);

  std::string uniqueID() const override { return uid_; }
  std::string localizedName() const override { return name_; }
  void lockForConfiguration() override;
  void unlockForConfiguration() override;

  BackendDeviceID backendID() const noexcept { return id_; }
  // How many successful locks are not yet unlocked.
  int lockCount() const;
  bool isConnected() const noexcept { return connected_.load(); }
  void setDisconnected() noexcept { connected_.store(false); }

 private:
  const std::shared_ptr<AudioBackend> backend_;
  const BackendDeviceID id_;
  const std::string uid_;
  const std::string name_;
  std::atomic<bool> connected_{true};
  mutable std::mutex mutex_;
  int lockCount_ = 0;
};

class BackendCaptureDeviceInput final : public AVCaptureDeviceInput {
 public:
  explicit BackendCaptureDeviceInput(std::shared_ptr<BackendCaptureDevice> device) : device_(std::move(device)) {}
  std::shared_ptr<AVCaptureDevice> device() const override { return device_; }
  const std::shared_ptr<BackendCaptureDevice>& backendDevice() const noexcept { return device_; }

 private:
  std::shared_ptr<BackendCaptureDevice> device_;
};

}  // namespace platform
