#pragma once

// The Core Audio property view the tap source reads through, answered from the fake backend: the
// default system output device ('sOut') and a device's UID ('uid '); reads of objects made by a
// stand-in go to that stand-in's provider. Reads of hardware objects consult the backend's fault
// plan under "AudioObjectGetPropertyDataSize" / "AudioObjectGetPropertyData" with the object's id.

#include <memory>

#include "Platform/Audio/CoreAudio.hpp"
#include "SystemAudio/FakeAudioBackend.hpp"

namespace tovra::testing {

class FakeCoreAudioHardware final : public platform::CoreAudioHardware {
 public:
  FakeCoreAudioHardware(std::shared_ptr<FakeAudioBackend> backend, platform::CoreAudioObjectProperties& provider)
      : backend_(std::move(backend)), provider_(provider) {}

  platform::OSStatus getPropertyDataSize(platform::AudioObjectID objectID,
                                         const platform::AudioObjectPropertyAddress* address,
                                         std::uint32_t qualifierDataSize, const void* qualifierData,
                                         std::uint32_t* outDataSize) override;
  platform::OSStatus getPropertyData(platform::AudioObjectID objectID,
                                     const platform::AudioObjectPropertyAddress* address,
                                     std::uint32_t qualifierDataSize, const void* qualifierData,
                                     std::uint32_t* ioDataSize, void* outData) override;

 private:
  // The value's size, or 0 when the object has no such property; sets `status` on failure.
  std::uint32_t sizeOf(platform::AudioObjectID objectID, const platform::AudioObjectPropertyAddress& address,
                       platform::OSStatus& status) const;

  std::shared_ptr<FakeAudioBackend> backend_;
  platform::CoreAudioObjectProperties& provider_;
};

}  // namespace tovra::testing
