#pragma once

// The audio backend: one object that gives the capture layer (AVFoundation view), the hardware
// property reads (Core Audio view), the notification centre the capture layer posts to and the
// queue that stands for the main operation queue. It is chosen once at start-up and handed down to
// whoever captures or lists devices; nothing reaches a backend any other way.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/CoreAudio.hpp"

namespace platform {

class DispatchQueue;
class NotificationCenter;

class AudioPlatform {
 public:
  struct Constants {
    static constexpr std::string_view simulatedBackend = "simulated";
    static constexpr std::string_view defaultBackend = simulatedBackend;
    // The environment variable a caller may read to pick another backend for a run.
    static constexpr std::string_view backendEnvironmentVariable = "TOVRA_AUDIO_BACKEND";
  };

  virtual ~AudioPlatform() = default;

  virtual std::string_view name() const = 0;
  virtual AVFoundation& avFoundation() = 0;
  virtual CoreAudioHardware& coreAudio() = 0;
  // Where capture sessions and devices post their notifications.
  virtual NotificationCenter& notificationCenter() = 0;
  // The queue observers use for "the main operation queue".
  virtual DispatchQueue& mainOperationQueue() = 0;
};

// The names makeAudioPlatform accepts.
std::vector<std::string> availableAudioBackends();

// The backend of that name, built for the running program: the simulated one is the default
// hardware of the binary ("Built-in Microphone" and one output device, real-time clock, microphone
// access granted) with its notifications on DispatchQueue::main(). The empty name picks
// Constants::defaultBackend. Null for a name no backend has, so the caller can say so and fall back.
std::shared_ptr<AudioPlatform> makeAudioPlatform(std::string_view name = {});

}  // namespace platform
