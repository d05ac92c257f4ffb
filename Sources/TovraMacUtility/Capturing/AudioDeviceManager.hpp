#pragma once

// The list of audio input devices the utility can capture from, as the application receives it in
// reply to "getDevices": every Core Audio device with input channels that the capture layer also
// offers, in Core Audio's order, under the capture device's unique id (what a later "start" takes as
// its microphone device id) and name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/CoreAudio.hpp"

namespace platform {
class AudioPlatform;
}

namespace tovra {

// Holds nothing but the backend it asks: every read queries the platform anew, so a device plugged
// in or out between two "getDevices" shows at once. Usable from any thread; a read blocks its
// caller while the platform answers.
class AudioDeviceManager {
 public:
  struct AudioDevice {
    std::string deviceId;    // the capture device's unique id
    std::string deviceName;  // the capture device's localized name
    bool isDefaultDevice = false;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
  };

  // The backend must outlive the manager.
  explicit AudioDeviceManager(platform::AudioPlatform& audioPlatform) noexcept;

  // Never fails: a failed platform read leaves devices out (or gives the empty list) and is logged
  // at level error with the tag audioDeviceManager, except the reads whose failure is harmless.
  std::vector<AudioDevice> audioInputDevices() const;

 private:
  // 0 when the stream configuration cannot be read.
  std::uint32_t getNumberOfChannels(platform::AudioObjectID deviceID) const;
  std::optional<std::string> getDeviceUID(platform::AudioObjectID deviceID) const;
  bool isDefaultInputDevice(platform::AudioObjectID deviceID) const;

  platform::AudioPlatform& audioPlatform_;
};

// The JSON form of an entry is in AudioDeviceJSON.hpp, for the code that encodes.

}  // namespace tovra
