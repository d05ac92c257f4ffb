/*
 * Declares a CoreAudioHardware whose property reads are answered by a shared simulated model
 * instead of the machine's own devices.
 */
#pragma once

#include <memory>

#include "Platform/Audio/CoreAudio.hpp"

namespace platform {

class SimulatedAudioModel;

// The Core Audio property reads over the simulated hardware (the semantics are CoreAudio.hpp's).
class SimulatedCoreAudioHardware final : public CoreAudioHardware {
 public:
  explicit SimulatedCoreAudioHardware(std::shared_ptr<SimulatedAudioModel> model);

  // The qualifier parameters are there to match the interface; the implementation ignores them.
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                               std::uint32_t qualifierDataSize, const void* qualifierData,
                               std::uint32_t* outDataSize) override;
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                           std::uint32_t qualifierDataSize, const void* qualifierData, std::uint32_t* ioDataSize,
                           void* outData) override;

 private:
  // Shared ownership keeps the model alive as long as this object, even when its other owners let
  // go.
  std::shared_ptr<SimulatedAudioModel> model_;
};

}  // namespace platform
