#include "Platform/Audio/AudioPlatform.hpp"

#include <utility>

#include "Platform/Audio/BackendAVFoundation.hpp"
#include "Platform/Audio/BackendCoreAudioHardware.hpp"
#include "Platform/Audio/CoreAudioTaps.hpp"
#include "Platform/Audio/ScreenCaptureKit.hpp"
#include "Platform/Runtime/Dispatch.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

AudioPlatform::AudioPlatform(std::shared_ptr<AudioBackend> backend, DispatchQueue* mainQueue,
                             std::shared_ptr<NotificationCenter> notificationCenter)
    : ownMainQueue_(mainQueue == nullptr ? std::make_unique<DispatchQueue>(Constants::ownMainQueueLabel) : nullptr),
      mainQueue_(mainQueue == nullptr ? ownMainQueue_.get() : mainQueue),
      notificationCenter_(notificationCenter ? std::move(notificationCenter) : std::make_shared<NotificationCenter>()),
      backend_(std::move(backend)),
      avFoundation_(std::make_shared<BackendAVFoundation>(backend_, notificationCenter_)),
      coreAudio_(std::make_shared<BackendCoreAudioHardware>(backend_)),
      screenCaptureKit_(std::make_shared<ScreenCaptureKit>(backend_)),
      coreAudioTaps_(std::make_shared<CoreAudioTaps>(backend_)) {
  // Waits for the body because coreAudioTaps_ is built last, after coreAudio_.
  coreAudio_->addObjectProperties(coreAudioTaps_);
}

AudioPlatform::~AudioPlatform() {
  coreAudioTaps_.reset();
  screenCaptureKit_.reset();
  coreAudio_.reset();
  avFoundation_.reset();
  backend_.reset();
  // Observers may hold sessions, which hold the backend: the centre goes before the queue drains.
  notificationCenter_.reset();
}

std::string_view AudioPlatform::name() const { return backend_->name(); }
AudioBackend& AudioPlatform::backend() { return *backend_; }
AVFoundation& AudioPlatform::avFoundation() { return *avFoundation_; }
CoreAudioHardware& AudioPlatform::coreAudio() { return *coreAudio_; }
NotificationCenter& AudioPlatform::notificationCenter() { return *notificationCenter_; }
DispatchQueue& AudioPlatform::mainOperationQueue() { return *mainQueue_; }

void AudioPlatform::addObjectProperties(std::shared_ptr<CoreAudioObjectProperties> provider) {
  coreAudio_->addObjectProperties(std::move(provider));
}

}  // namespace platform
