/*
 * Answers Core Audio style property queries from the fake backend's state, so code written against
 * that interface can run without real hardware. Object ids from firstMadeObjectID upwards go to
 * provider_; lower ones pass the fault plan, then the argument checks, then sizeOf(), which
 * decides both whether a property exists and how large it is.
 */
#include "SystemAudio/FakeCoreAudioHardware.hpp"

#include <cstring>
#include <string>

#include "Platform/Audio/CFString.hpp"

namespace tovra::testing {

using platform::AudioObjectID;
using platform::OSStatus;

// Knows one property per kind of object: the default output for the system object, the UID for a
// backend device. An unknown object gives a bad object error, a known one with another selector an
// unknown property error, both with size 0.
std::uint32_t FakeCoreAudioHardware::sizeOf(AudioObjectID objectID, const platform::AudioObjectPropertyAddress& address,
                                            OSStatus& status) const {
  status = platform::noErr;
  if (objectID == platform::kAudioObjectSystemObject) {
    if (address.mSelector == platform::kAudioHardwarePropertyDefaultSystemOutputDevice) return sizeof(AudioObjectID);
  } else if (backend_->device(objectID)) {
    if (address.mSelector == platform::kAudioDevicePropertyDeviceUID) return sizeof(platform::CFStringRef);
  } else {
    status = platform::kAudioHardwareBadObjectError;
    return 0;
  }
  status = platform::kAudioHardwareUnknownPropertyError;
  return 0;
}

OSStatus FakeCoreAudioHardware::getPropertyDataSize(AudioObjectID objectID,
                                                    const platform::AudioObjectPropertyAddress* address,
                                                    std::uint32_t, const void*, std::uint32_t* outDataSize) {
  // Decided before the fault plan is consulted here, so a fault scripted for such an id is not
  // applied by this class.
  if (objectID >= platform::CoreAudioHardware::Constants::firstMadeObjectID) {
    return provider_.getPropertyDataSize(objectID, address, outDataSize);
  }
  // Faults are keyed by function name and decimal id, such as "2" for the speakers, and win over
  // the argument checks.
  if (const auto status =
          backend_->faultPlan().checkStatus("AudioObjectGetPropertyDataSize", std::to_string(objectID))) {
    return status;
  }
  if (address == nullptr || outDataSize == nullptr) return platform::kAudioHardwareIllegalOperationError;
  OSStatus status = platform::noErr;
  const auto size = sizeOf(objectID, *address, status);
  if (status == platform::noErr) *outDataSize = size;
  return status;
}

OSStatus FakeCoreAudioHardware::getPropertyData(AudioObjectID objectID,
                                                const platform::AudioObjectPropertyAddress* address, std::uint32_t,
                                                const void*, std::uint32_t* ioDataSize, void* outData) {
  if (objectID >= platform::CoreAudioHardware::Constants::firstMadeObjectID) {
    return provider_.getPropertyData(objectID, address, ioDataSize, outData);
  }
  if (const auto status = backend_->faultPlan().checkStatus("AudioObjectGetPropertyData", std::to_string(objectID))) {
    return status;
  }
  if (address == nullptr || ioDataSize == nullptr || outData == nullptr) {
    return platform::kAudioHardwareIllegalOperationError;
  }
  OSStatus status = platform::noErr;
  const auto size = sizeOf(objectID, *address, status);
  if (status != platform::noErr) return status;
  // A short buffer is refused with nothing written. A larger one is accepted, and the size is
  // lowered to what was written.
  if (*ioDataSize < size) return platform::kAudioHardwareBadPropertySizeError;
  // The object alone picks the value because sizeOf() lets through a single selector for each
  // kind; a new property there needs its own case here.
  if (objectID == platform::kAudioObjectSystemObject) {
    const AudioObjectID output = backend_->defaultOutputDevice();
    std::memcpy(outData, &output, sizeof output);
  } else {
    // sizeOf() has already found this device and the list stays fixed, so the optional holds a
    // value. The new string is not released here; its reference passes to the caller.
    const platform::CFStringRef uid = platform::CFStringCreate(backend_->device(objectID)->uid);
    std::memcpy(outData, &uid, sizeof uid);
  }
  *ioDataSize = size;
  return platform::noErr;
}

}  // namespace tovra::testing
