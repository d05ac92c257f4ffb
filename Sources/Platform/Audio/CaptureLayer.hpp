#pragma once

// What the capture-layer stand-ins share over one backend: the backend, the notification centre
// they post to, one capture device object per connected device with inputs, and the live sessions.
// It watches the backend's devices and posts AVCaptureDeviceWasConnected/Disconnected with the
// device object. Sessions, outputs and devices hold it (or the backend) strongly, the notification
// centre weakly: observers may hold sessions, and the platform that owns the centre must be able
// to end that circle.
//
// Every member may be called from any thread. Notifications are posted outside its lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/BackendCaptureDevice.hpp"
#include "Platform/Runtime/AnyCancellable.hpp"

namespace platform {

class BackendCaptureSession;
class NotificationCenter;
struct Notification;

class CaptureLayer : public std::enable_shared_from_this<CaptureLayer> {
 public:
  static std::shared_ptr<CaptureLayer> make(std::shared_ptr<AudioBackend> backend,
                                            const std::shared_ptr<NotificationCenter>& notificationCenter);
  ~CaptureLayer();
  CaptureLayer(const CaptureLayer&) = delete;
  CaptureLayer& operator=(const CaptureLayer&) = delete;

  AudioBackend& backend() const noexcept { return *backend_; }
  const std::shared_ptr<AudioBackend>& sharedBackend() const noexcept { return backend_; }
  // Nothing once the centre is gone.
  void post(const Notification& notification) const;

  // The capture device the layer offers under that UID (a connected device the backend marks as a
  // capture device), or null. The same object for as long as the device stays connected.
  std::shared_ptr<BackendCaptureDevice> captureDevice(std::string_view uid);
  std::shared_ptr<BackendCaptureDevice> defaultCaptureDevice();
  // The device object of any connected device with inputs, offered or not (null otherwise).
  std::shared_ptr<BackendCaptureDevice> deviceObject(std::string_view uid);

  void addSession(const std::shared_ptr<BackendCaptureSession>& session);
  std::vector<std::shared_ptr<BackendCaptureSession>> sessions() const;

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  CaptureLayer(Token, std::shared_ptr<AudioBackend> backend, const std::shared_ptr<NotificationCenter>& center);

 private:
  std::shared_ptr<BackendCaptureDevice> objectFor(const BackendDevice& device);
  void deviceChanged(const BackendDeviceChange& change);
  void postDevice(const char* name, const std::shared_ptr<BackendCaptureDevice>& device) const;

  const std::shared_ptr<AudioBackend> backend_;
  const std::weak_ptr<NotificationCenter> notificationCenter_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<BackendCaptureDevice>, std::less<>> devices_;
  mutable std::vector<std::weak_ptr<BackendCaptureSession>> sessions_;
  AnyCancellable deviceObservation_;
};

}  // namespace platform
