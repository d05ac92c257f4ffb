/*
 * Keeps a device's configuration-lock count under a mutex, with a planned fault able to refuse the
 * lock; the identity fields are fixed at construction.
 */
#include "Platform/Audio/BackendCaptureDevice.hpp"

#include <utility>

#include "Platform/Audio/CaptureLayerFaults.hpp"

namespace platform {

BackendCaptureDevice::BackendCaptureDevice(std::shared_ptr<AudioBackend> backend, BackendDeviceID id, std::string uid,
                                           std::string name)
    : backend_(std::move(backend)), id_(id), uid_(std::move(uid)), name_(std::move(name)) {}

void BackendCaptureDevice::lockForConfiguration() {
  // Consulted before the count changes, so a refused lock needs no matching unlock.
  if (auto error = backend_->faultPlan().checkError(CaptureLayerFaults::lockForConfiguration, uid_)) {
    throw NSErrorException(std::move(error));
  }
  const std::lock_guard lock(mutex_);
  ++lockCount_;
}

void BackendCaptureDevice::unlockForConfiguration() {
  // Locks nest: after two locks and one unlock the count is still 1.
  const std::lock_guard lock(mutex_);
  // An unlock without a lock is ignored, as the platform does.
  if (lockCount_ > 0) --lockCount_;
}

int BackendCaptureDevice::lockCount() const {
  const std::lock_guard lock(mutex_);
  return lockCount_;
}

}  // namespace platform
