/*
 * Serves as the factory and permission front of the simulated capture world, with a single shared
 * model behind it. Sessions and data outputs are built on that model, while device lookups and
 * audio permission are passed straight to it, so objects made here see the same state. A device
 * found through a lookup is then turned into an input, which is where an unusable device is
 * reported, by exception. Media types other than audio are answered here without consulting the
 * model.
 */
#include "Platform/Audio/Simulated/SimulatedAVFoundation.hpp"

#include <utility>

#include "Platform/Audio/Simulated/SimulatedAudioDataOutput.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioModel.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureDevice.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureSession.hpp"
#include "Platform/Runtime/Dispatch.hpp"

namespace platform {

namespace {
struct Constants {
  static constexpr const char* errorDomain = "AVFoundationErrorDomain";
  static constexpr long deviceNotConnected = -11814;  // AVErrorDeviceNotConnected
  static constexpr long deviceNotAvailable = -11800;  // AVErrorUnknown, for a device of another backend
};
}  // namespace

SimulatedAVFoundation::SimulatedAVFoundation(std::shared_ptr<SimulatedAudioModel> model) : model_(std::move(model)) {}

// The session must already be owned by a shared_ptr when the model is told of it, hence creation
// first and registration second.
std::shared_ptr<AVCaptureSession> SimulatedAVFoundation::makeCaptureSession() {
  auto session = std::make_shared<SimulatedCaptureSession>(model_);
  model_->registerSession(session);
  return session;
}

std::shared_ptr<AVCaptureAudioDataOutput> SimulatedAVFoundation::makeAudioDataOutput() {
  return std::make_shared<SimulatedAudioDataOutput>(model_);
}

std::shared_ptr<AVCaptureDeviceInput> SimulatedAVFoundation::makeDeviceInput(
    const std::shared_ptr<AVCaptureDevice>& device) {
  // The cast gives null for a null device as well as for one of another class, so both end in the
  // deviceNotAvailable error.
  auto simulated = std::dynamic_pointer_cast<SimulatedCaptureDevice>(device);
  if (!simulated) {
    throw NSErrorException(std::make_shared<NSError>(Constants::errorDomain, Constants::deviceNotAvailable,
                                                     "The operation could not be completed"));
  }
  // Comes before the device's own creation error, so a disconnected device reports
  // deviceNotConnected even when it also has such an error set.
  if (!simulated->isConnected()) {
    throw NSErrorException(std::make_shared<NSError>(Constants::errorDomain, Constants::deviceNotConnected,
                                                     "Cannot Open"));
  }
  // A null error means that the input may be made; anything else is thrown unchanged.
  if (auto error = simulated->inputCreationError()) throw NSErrorException(std::move(error));
  return std::make_shared<SimulatedCaptureDeviceInput>(std::move(simulated));
}

std::shared_ptr<AVCaptureDevice> SimulatedAVFoundation::defaultDevice(AVMediaType mediaType) {
  // Null here means no default device for that media type, not a failure.
  if (mediaType != AVMediaType::audio) return nullptr;
  return model_->defaultCaptureDevice();
}

std::shared_ptr<AVCaptureDevice> SimulatedAVFoundation::deviceWithUniqueID(std::string_view uniqueID) {
  return model_->captureDevice(uniqueID);
}

AVAuthorizationStatus SimulatedAVFoundation::authorizationStatus(AVMediaType mediaType) {
  // Only the microphone is modelled; video stays undecided.
  if (mediaType != AVMediaType::audio) return AVAuthorizationStatus::notDetermined;
  return model_->authorizationStatus();
}

void SimulatedAVFoundation::requestAccess(AVMediaType mediaType, std::function<void(bool granted)> completion) {
  if (mediaType != AVMediaType::audio) {
    // Refused through the global queue instead of by a direct call, so the caller need not cope
    // with its completion running inside requestAccess. The refusal is not recorded: the status
    // for video still reads notDetermined afterwards.
    DispatchQueue::global().async([completion = std::move(completion)] { completion(false); });
    return;
  }
  model_->requestAccess(std::move(completion));
}

}  // namespace platform
