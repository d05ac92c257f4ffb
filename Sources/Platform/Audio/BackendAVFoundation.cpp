/*
 * Turns capture-framework calls into work on one capture layer, which the constructor builds from
 * the backend and the notification center. Sessions receive that layer itself, while audio outputs
 * receive only the backend behind it. Devices are looked up in the layer and then wrapped by
 * makeDeviceInput(), which reports a refusal as an NSErrorException. Permission calls go straight
 * to the backend's microphone permission, and other media types are answered here without asking
 * it.
 */
#include "Platform/Audio/BackendAVFoundation.hpp"

#include <utility>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/BackendAudioDataOutput.hpp"
#include "Platform/Audio/BackendCaptureDevice.hpp"
#include "Platform/Audio/BackendCaptureSession.hpp"
#include "Platform/Audio/CaptureLayer.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"
#include "Platform/Runtime/Dispatch.hpp"

namespace platform {

namespace {

AVAuthorizationStatus statusOf(BackendPermissionState state) {
  switch (state) {
    case BackendPermissionState::undecided: return AVAuthorizationStatus::notDetermined;
    case BackendPermissionState::granted: return AVAuthorizationStatus::authorized;
    case BackendPermissionState::denied: return AVAuthorizationStatus::denied;
    case BackendPermissionState::restricted: return AVAuthorizationStatus::restricted;
  }
  // Reached only when the state holds a value outside the enumerators; it then reads as denied, so
  // an unknown state does not count as access.
  return AVAuthorizationStatus::denied;
}

}  // namespace

BackendAVFoundation::BackendAVFoundation(std::shared_ptr<AudioBackend> backend,
                                         const std::shared_ptr<NotificationCenter>& center)
    : layer_(CaptureLayer::make(std::move(backend), center)) {}

BackendAVFoundation::~BackendAVFoundation() = default;

std::shared_ptr<AVCaptureSession> BackendAVFoundation::makeCaptureSession() {
  auto session = std::make_shared<BackendCaptureSession>(layer_);
  // Registered before it is handed out, because sessions() takes its list from the layer.
  layer_->addSession(session);
  return session;
}

std::shared_ptr<AVCaptureAudioDataOutput> BackendAVFoundation::makeAudioDataOutput() {
  return std::make_shared<BackendAudioDataOutput>(layer_->sharedBackend());
}

std::shared_ptr<AVCaptureDeviceInput> BackendAVFoundation::makeDeviceInput(
    const std::shared_ptr<AVCaptureDevice>& device) {
  // A null pointer and a device of another class both fail this cast, so both end in
  // deviceNotAvailable.
  auto ours = std::dynamic_pointer_cast<BackendCaptureDevice>(device);
  if (!ours) {
    throw NSErrorException(std::make_shared<NSError>(Constants::errorDomain, Constants::deviceNotAvailable,
                                                     "The operation could not be completed"));
  }
  // Checked before the fault plan, so a disconnected device gives deviceNotConnected and a fault
  // planned for its UID is not consulted. The device can still go away later, which is why the
  // session checks the connection again when the input is added.
  if (!ours->isConnected()) {
    throw NSErrorException(
        std::make_shared<NSError>(Constants::errorDomain, Constants::deviceNotConnected, "Cannot Open"));
  }
  if (auto error = layer_->backend().faultPlan().checkError(CaptureLayerFaults::makeDeviceInput, ours->uniqueID())) {
    throw NSErrorException(std::move(error));
  }
  return std::make_shared<BackendCaptureDeviceInput>(std::move(ours));
}

std::shared_ptr<AVCaptureDevice> BackendAVFoundation::defaultDevice(AVMediaType mediaType) {
  if (mediaType != AVMediaType::audio) return nullptr;
  return layer_->defaultCaptureDevice();
}

std::shared_ptr<AVCaptureDevice> BackendAVFoundation::deviceWithUniqueID(std::string_view uniqueID) {
  return layer_->captureDevice(uniqueID);
}

AVAuthorizationStatus BackendAVFoundation::authorizationStatus(AVMediaType mediaType) {
  // Only the microphone is modelled; video stays undecided.
  if (mediaType != AVMediaType::audio) return AVAuthorizationStatus::notDetermined;
  return statusOf(layer_->backend().permissionState(BackendPermission::microphone));
}

void BackendAVFoundation::requestAccess(AVMediaType mediaType, std::function<void(bool granted)> completion) {
  if (mediaType != AVMediaType::audio) {
    // The refusal is queued instead of called inline, so the completion does not run inside the
    // caller's own requestAccess() call.
    DispatchQueue::global().async([completion = std::move(completion)] { completion(false); });
    return;
  }
  layer_->backend().requestPermission(BackendPermission::microphone, std::move(completion));
}

std::vector<std::shared_ptr<BackendCaptureSession>> BackendAVFoundation::sessions() const { return layer_->sessions(); }

std::shared_ptr<BackendCaptureDevice> BackendAVFoundation::deviceObject(std::string_view uid) const {
  return layer_->deviceObject(uid);
}

}  // namespace platform
