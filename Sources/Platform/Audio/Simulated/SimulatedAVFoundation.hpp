/*
 * Declares an AVFoundation implementation in which one SimulatedAudioModel stands behind the
 * session, output and input factories, the device look-ups and the permission calls.
 */
#pragma once

#include <memory>

#include "Platform/Audio/AVFoundation.hpp"

namespace platform {

// A forward declaration is enough, since a shared_ptr member or parameter does not need the
// complete type.
class SimulatedAudioModel;

// The capture layer's entry points over the simulated hardware.
class SimulatedAVFoundation final : public AVFoundation {
 public:
  explicit SimulatedAVFoundation(std::shared_ptr<SimulatedAudioModel> model);

  std::shared_ptr<AVCaptureSession> makeCaptureSession() override;
  std::shared_ptr<AVCaptureAudioDataOutput> makeAudioDataOutput() override;
  std::shared_ptr<AVCaptureDeviceInput> makeDeviceInput(const std::shared_ptr<AVCaptureDevice>& device) override;
  std::shared_ptr<AVCaptureDevice> defaultDevice(AVMediaType mediaType) override;
  std::shared_ptr<AVCaptureDevice> deviceWithUniqueID(std::string_view uniqueID) override;
  AVAuthorizationStatus authorizationStatus(AVMediaType mediaType) override;
  void requestAccess(AVMediaType mediaType, std::function<void(bool granted)> completion) override;

 private:
  // Shared, so the model lives at least as long as this object.
  std::shared_ptr<SimulatedAudioModel> model_;
};

}  // namespace platform
