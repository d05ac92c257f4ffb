/*
 * Forwards both Core Audio property reads to the shared model and returns its status unchanged.
 */
#include "Platform/Audio/Simulated/SimulatedCoreAudioHardware.hpp"

#include <utility>

#include "Platform/Audio/Simulated/SimulatedAudioModel.hpp"

namespace platform {

SimulatedCoreAudioHardware::SimulatedCoreAudioHardware(std::shared_ptr<SimulatedAudioModel> model)
    : model_(std::move(model)) {}

// The qualifier arguments are unnamed and dropped here, as in getPropertyData, so a qualified read
// gives the same answer as one without a qualifier. The pointers go to the model unchecked, which
// leaves any handling of null to it.
OSStatus SimulatedCoreAudioHardware::getPropertyDataSize(AudioObjectID objectID,
                                                         const AudioObjectPropertyAddress* address, std::uint32_t,
                                                         const void*, std::uint32_t* outDataSize) {
  return model_->getPropertyDataSize(objectID, address, outDataSize);
}

OSStatus SimulatedCoreAudioHardware::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                                     std::uint32_t, const void*, std::uint32_t* ioDataSize,
                                                     void* outData) {
  return model_->getPropertyData(objectID, address, ioDataSize, outData);
}

}  // namespace platform
