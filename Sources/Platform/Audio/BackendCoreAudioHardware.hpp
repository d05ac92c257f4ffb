#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Audio/CoreAudio.hpp"

namespace platform {

class AudioBackend;

// The fault-plan subject of a property read: "<object id>/<selector>", e.g. "101/uid ".
std::string propertyFaultSubject(AudioObjectID objectID, AudioObjectPropertySelector selector);

// The Core Audio property reads over any backend (the semantics are CoreAudio.hpp's): the system
// object and the backend's devices answer from one table of properties, each with the object it
// belongs to, the scopes it has and its value; the size rules are applied once, by the kind of
// value (a fixed-size value, an array of ids, a string the caller owns). Ids of no device are
// handed to the registered CoreAudioObjectProperties providers (taps, aggregate devices).
//
// Every read is first counted and checked in the backend's fault plan
// (CaptureLayerFaults::getPropertyDataSize / getPropertyData, subject propertyFaultSubject), so a
// planned status comes back before anything else is looked at.
class BackendCoreAudioHardware final : public CoreAudioHardware {
 public:
  explicit BackendCoreAudioHardware(std::shared_ptr<AudioBackend> backend);

  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t* outDataSize) override;
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                           std::uint32_t qualifierDataSize, const void* qualifierData, std::uint32_t* ioDataSize,
                           void* outData) override;

  // Reads of ids that are neither the system object nor a device go to the first provider that has
  // the object. Safe while reads run.
  void addObjectProperties(std::shared_ptr<CoreAudioObjectProperties> provider);

 private:
  std::shared_ptr<CoreAudioObjectProperties> providerOf(AudioObjectID objectID) const;

  const std::shared_ptr<AudioBackend> backend_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CoreAudioObjectProperties>> providers_;
};

}  // namespace platform
