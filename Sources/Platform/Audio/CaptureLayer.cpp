/*
 * Keeps one device object per connected device with inputs and turns the backend's device changes
 * into connect and disconnect notifications. Lookups by UID and device additions meet in
 * objectFor, which creates or reuses the object in devices_; a removal takes it out again and
 * marks it disconnected before observers hear of it. Live sessions are tracked weakly beside the
 * devices. The lock guards both tables and is held neither while the backend is asked for its
 * devices nor while a notification is posted.
 */
#include "Platform/Audio/CaptureLayer.hpp"

#include <utility>

#include "Platform/Audio/BackendCaptureSession.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

CaptureLayer::CaptureLayer(Token, std::shared_ptr<AudioBackend> backend,
                           const std::shared_ptr<NotificationCenter>& center)
    : backend_(std::move(backend)), notificationCenter_(center) {}

std::shared_ptr<CaptureLayer> CaptureLayer::make(std::shared_ptr<AudioBackend> backend,
                                                 const std::shared_ptr<NotificationCenter>& notificationCenter) {
  // Observation starts after construction because the callback needs a weak_ptr to the finished
  // layer, which the constructor cannot supply.
  auto layer = std::make_shared<CaptureLayer>(Token{}, std::move(backend), notificationCenter);
  // The observer holds the layer weakly: the layer ends its observation when it goes.
  layer->deviceObservation_ = layer->backend_->observeDevices(
      [weak = std::weak_ptr<CaptureLayer>(layer)](const BackendDeviceChange& change) {
        if (const auto self = weak.lock()) self->deviceChanged(change);
      });
  return layer;
}

CaptureLayer::~CaptureLayer() { deviceObservation_.cancel(); }

void CaptureLayer::post(const Notification& notification) const {
  if (const auto center = notificationCenter_.lock()) center->post(notification);
}

void CaptureLayer::postDevice(const char* name, const std::shared_ptr<BackendCaptureDevice>& device) const {
  post(Notification{name, device, {}});
}

std::shared_ptr<BackendCaptureDevice> CaptureLayer::objectFor(const BackendDevice& device) {
  if (device.inputChannels() == 0) return nullptr;
  const std::lock_guard lock(mutex_);
  // operator[] makes a null slot for a UID not seen before; the next test treats it like a stale
  // one and fills it.
  auto& slot = devices_[device.uid];
  // A device that came back under the same UID is new hardware to the capture layer.
  if (!slot || slot->backendID() != device.id || !slot->isConnected()) {
    slot = std::make_shared<BackendCaptureDevice>(backend_, device.id, device.uid, device.name);
  }
  return slot;
}

std::shared_ptr<BackendCaptureDevice> CaptureLayer::deviceObject(std::string_view uid) {
  for (const auto& device : backend_->devices()) {
    if (device.uid == uid) return objectFor(device);
  }
  return nullptr;
}

std::shared_ptr<BackendCaptureDevice> CaptureLayer::captureDevice(std::string_view uid) {
  for (const auto& device : backend_->devices()) {
    // The first device with the UID decides: one with inputs that is not marked as a capture
    // device gives null here, while deviceObject still returns its object.
    if (device.uid == uid) return device.isCaptureDevice ? objectFor(device) : nullptr;
  }
  return nullptr;
}

std::shared_ptr<BackendCaptureDevice> CaptureLayer::defaultCaptureDevice() {
  if (backend_->faultPlan().check(CaptureLayerFaults::defaultDevice)) return nullptr;
  const auto id = backend_->defaultInputDevice();
  if (id == noBackendDevice) return nullptr;
  const auto device = backend_->device(id);
  if (!device || !device->isCaptureDevice) return nullptr;
  return objectFor(*device);
}

void CaptureLayer::deviceChanged(const BackendDeviceChange& change) {
  using Kind = BackendDeviceChange::Kind;
  if (change.kind == Kind::added) {
    const auto object = objectFor(change.device);
    if (object && change.device.isCaptureDevice) postDevice(AVCaptureDeviceWasConnectedNotification, object);
    return;
  }
  if (change.kind != Kind::removed) return;
  if (change.device.inputChannels() == 0) return;
  std::shared_ptr<BackendCaptureDevice> gone;
  {
    const std::lock_guard lock(mutex_);
    const auto found = devices_.find(change.device.uid);
    // The id is compared because the UID may already belong to a successor: if id 9 took over the
    // UID of id 5, a late removal of 5 must leave 9's object in place.
    if (found != devices_.end() && found->second->backendID() == change.device.id) {
      gone = std::move(found->second);
      devices_.erase(found);
    }
  }
  // Never looked up while it was there: observers still learn of it, by an object of its own.
  if (!gone) {
    gone = std::make_shared<BackendCaptureDevice>(backend_, change.device.id, change.device.uid, change.device.name);
  }
  // Comes before the post, so that an observer handed the object finds it already disconnected.
  gone->setDisconnected();
  if (change.device.isCaptureDevice) postDevice(AVCaptureDeviceWasDisconnectedNotification, gone);
}

void CaptureLayer::addSession(const std::shared_ptr<BackendCaptureSession>& session) {
  const std::lock_guard lock(mutex_);
  // Expired entries are swept here and in sessions(), so the list does not grow with every session
  // ever added.
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
}

std::vector<std::shared_ptr<BackendCaptureSession>> CaptureLayer::sessions() const {
  const std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  std::vector<std::shared_ptr<BackendCaptureSession>> live;
  for (const auto& weak : sessions_) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

}  // namespace platform
