#pragma once

#include <memory>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"

namespace platform {

class AudioBackend;
class BackendCaptureDevice;
class BackendCaptureSession;
class CaptureLayer;
class NotificationCenter;

// The capture layer's entry points over any backend: capture devices are the backend's devices
// that it marks as capture devices, under their UIDs; the microphone permission is the backend's.
class BackendAVFoundation final : public AVFoundation {
 public:
  struct Constants {
    static constexpr const char* errorDomain = "AVFoundationErrorDomain";
    static constexpr long deviceNotConnected = -11814;  // AVErrorDeviceNotConnected
    static constexpr long deviceNotAvailable = -11800;  // AVErrorUnknown, for a device of another backend
  };

  BackendAVFoundation(std::shared_ptr<AudioBackend> backend, const std::shared_ptr<NotificationCenter>& center);
  ~BackendAVFoundation() override;

  std::shared_ptr<AVCaptureSession> makeCaptureSession() override;
  std::shared_ptr<AVCaptureAudioDataOutput> makeAudioDataOutput() override;
  std::shared_ptr<AVCaptureDeviceInput> makeDeviceInput(const std::shared_ptr<AVCaptureDevice>& device) override;
  std::shared_ptr<AVCaptureDevice> defaultDevice(AVMediaType mediaType) override;
  std::shared_ptr<AVCaptureDevice> deviceWithUniqueID(std::string_view uniqueID) override;
  AVAuthorizationStatus authorizationStatus(AVMediaType mediaType) override;
  void requestAccess(AVMediaType mediaType, std::function<void(bool granted)> completion) override;

  // For the backend's test controls: the live sessions made here, and the device object of any
  // connected device with inputs (offered or not).
  std::vector<std::shared_ptr<BackendCaptureSession>> sessions() const;
  std::shared_ptr<BackendCaptureDevice> deviceObject(std::string_view uid) const;

 private:
  std::shared_ptr<CaptureLayer> layer_;
};

}  // namespace platform
