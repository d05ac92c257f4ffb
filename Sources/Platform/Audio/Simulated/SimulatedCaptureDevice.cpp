/*
 * Keeps the lock count and the planned errors of one simulated capture device behind a single
 * mutex. A stored lock error makes each lock attempt throw until null clears it, and a failed
 * attempt leaves the count alone, so the count covers successful locks.
 */
#include "Platform/Audio/Simulated/SimulatedCaptureDevice.hpp"

#include <utility>

namespace platform {

SimulatedCaptureDevice::SimulatedCaptureDevice(std::string uid, std::string name)
    : uid_(std::move(uid)), name_(std::move(name)) {}

void SimulatedCaptureDevice::lockForConfiguration() {
  std::shared_ptr<NSError> error;
  {
    const std::lock_guard lock(mutex_);
    if (!lockError_) {
      ++lockCount_;
      return;
    }
    // Copied under the mutex and thrown after its release, so the caller gets the error seen at
    // the check.
    error = lockError_;
  }
  throw NSErrorException(std::move(error));
}

void SimulatedCaptureDevice::unlockForConfiguration() {
  const std::lock_guard lock(mutex_);
  // An unlock without a lock is ignored, as the platform does.
  if (lockCount_ > 0) --lockCount_;
}

int SimulatedCaptureDevice::lockCount() const {
  const std::lock_guard lock(mutex_);
  return lockCount_;
}

void SimulatedCaptureDevice::setLockError(std::shared_ptr<NSError> error) {
  const std::lock_guard lock(mutex_);
  lockError_ = std::move(error);
}

void SimulatedCaptureDevice::setInputCreationError(std::shared_ptr<NSError> error) {
  const std::lock_guard lock(mutex_);
  inputCreationError_ = std::move(error);
}

std::shared_ptr<NSError> SimulatedCaptureDevice::inputCreationError() const {
  const std::lock_guard lock(mutex_);
  return inputCreationError_;
}

}  // namespace platform
