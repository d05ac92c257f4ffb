#pragma once

// The audio platform: one object, built from an audio backend (AudioBackend.hpp), that owns the
// framework stand-ins written over it — the capture layer (AVFoundation view) and the hardware
// property reads (Core Audio view) — with the notification centre the capture layer posts to and
// the queue that stands for the main operation queue. It is chosen once at start-up and handed
// down to whoever captures or lists devices; nothing reaches a backend any other way.
//
// The accessors are virtual so that a test can interpose one view; the platform itself is complete.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/CoreAudio.hpp"

namespace platform {

class BackendAVFoundation;
class BackendCoreAudioHardware;
class CoreAudioTaps;
class ScreenCaptureKit;
class DispatchQueue;
class NotificationCenter;

class AudioPlatform {
 public:
  struct Constants {
    static constexpr std::string_view simulatedBackend = "simulated";
    static constexpr std::string_view defaultBackend = simulatedBackend;
    // Tried in this order before the default when no backend is asked for: a real sound server
    // where one answers.
    static constexpr std::array<std::string_view, 1> preferredBackends{"pulse"};
    // The environment variable a caller may read to pick another backend for a run.
    static constexpr std::string_view backendEnvironmentVariable = "TOVRA_AUDIO_BACKEND";
    static constexpr const char* ownMainQueueLabel = "AudioPlatformMainOperationQueue";
  };

  // With no main queue given the platform keeps a serial queue of its own in that role, which suits
  // tests (no run loop to serve); the binary passes DispatchQueue::main(), which must outlive the
  // platform. With no centre given it makes one.
  explicit AudioPlatform(std::shared_ptr<AudioBackend> backend, DispatchQueue* mainQueue = nullptr,
                         std::shared_ptr<NotificationCenter> notificationCenter = nullptr);
  virtual ~AudioPlatform();
  AudioPlatform(const AudioPlatform&) = delete;
  AudioPlatform& operator=(const AudioPlatform&) = delete;

  // The backend's name ("simulated", ...).
  virtual std::string_view name() const;
  virtual AudioBackend& backend();
  virtual AVFoundation& avFoundation();
  virtual CoreAudioHardware& coreAudio();
  // Where capture sessions and devices post their notifications.
  virtual NotificationCenter& notificationCenter();
  // The queue observers use for "the main operation queue".
  virtual DispatchQueue& mainOperationQueue();
  // The screen-capture stand-in and the process-tap stand-in; the taps answer the Core Audio
  // view's reads of the objects they make.
  const std::shared_ptr<ScreenCaptureKit>& screenCaptureKit() const noexcept { return screenCaptureKit_; }
  const std::shared_ptr<CoreAudioTaps>& coreAudioTaps() const noexcept { return coreAudioTaps_; }

  const std::shared_ptr<AudioBackend>& sharedBackend() const noexcept { return backend_; }
  const std::shared_ptr<NotificationCenter>& sharedNotificationCenter() const noexcept { return notificationCenter_; }
  // The stand-ins themselves, for what goes beyond the framework interfaces.
  BackendAVFoundation& captureLayer() noexcept { return *avFoundation_; }
  BackendCoreAudioHardware& propertyReads() noexcept { return *coreAudio_; }
  // Reads of the objects another stand-in makes (taps, aggregate devices) go to it.
  void addObjectProperties(std::shared_ptr<CoreAudioObjectProperties> provider);

 private:
  // Destroyed in reverse: the views first, then the backend's reference and the centre, and last
  // the queue of our own, which drains what is still on it.
  std::unique_ptr<DispatchQueue> ownMainQueue_;
  DispatchQueue* mainQueue_;
  std::shared_ptr<NotificationCenter> notificationCenter_;
  std::shared_ptr<AudioBackend> backend_;
  std::shared_ptr<BackendAVFoundation> avFoundation_;
  std::shared_ptr<BackendCoreAudioHardware> coreAudio_;
  std::shared_ptr<ScreenCaptureKit> screenCaptureKit_;
  std::shared_ptr<CoreAudioTaps> coreAudioTaps_;
};

// The names of the backends linked into the program, in registration order.
std::vector<std::string> availableAudioBackends();

// The platform over the backend of that name, built for the running program: the simulated one is
// the default hardware of the binary ("Built-in Microphone" and one output device, real-time clock,
// microphone access granted), with the notifications on DispatchQueue::main(). The empty name picks
// Constants::defaultBackend. Null for a name no backend has or a backend that cannot start here, so
// the caller can say so and fall back. (Defined with the backend registrations, in
// PlatformAudioBackends.)
std::shared_ptr<AudioPlatform> makeAudioPlatform(std::string_view name = {});

}  // namespace platform
