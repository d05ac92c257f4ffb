#pragma once

// Our stand-in for the Core Audio hardware property interface: audio objects named by 32-bit ids,
// properties named by a (selector, scope, element) address, and two reads that return a status:
// the size of a property's value, and the value itself into the caller's memory.

#include <cstdint>

#include "Platform/Media/CoreMedia.hpp"

namespace platform {

using AudioObjectID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = fourCharCode("sOut");
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");

inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

inline constexpr OSStatus kAudioHardwareNoError = noErr;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCharCode("unop"));

// The property values, as they land in the caller's memory:
//   kAudioHardwarePropertyDevices (system object, global scope): AudioObjectID[], in the order the
//     devices appeared. A data size that holds fewer ids than there are devices gets the first ones,
//     whole ids only, and *ioDataSize tells how many bytes were written.
//   kAudioHardwarePropertyDefaultInputDevice / ...DefaultOutputDevice (system object, global): one
//     AudioObjectID, kAudioObjectUnknown when there is no such default.
//   kAudioDevicePropertyStreamConfiguration (a device, input or output scope): an AudioBufferList
//     (CoreMedia.hpp) with one AudioBuffer per stream of that direction, mNumberChannels set, no data
//     (mDataByteSize 0, mData null). Its size is audioBufferListByteSize(streams).
//   kAudioDevicePropertyDeviceUID (a device, global): one CFStringRef (CFString.hpp) that the caller
//     owns and must CFRelease.
// Every read with a fixed-size value, and the stream configuration, fails with
// kAudioHardwareBadPropertySizeError when *ioDataSize is smaller than the value, writing nothing.
// No read ever writes more than *ioDataSize bytes. An unknown object gives kAudioHardwareBadObjectError,
// a selector, scope or element the object does not have kAudioHardwareUnknownPropertyError, a null
// address, size or data pointer kAudioHardwareIllegalOperationError. Qualifiers are accepted and ignored.
//
// kAudioHardwarePropertyDefaultSystemOutputDevice (system object, global): one AudioObjectID, the
//   device system sounds play on; here always the default output device.
//
// Objects that are not hardware (process taps, aggregate devices) are made by other stand-ins and
// answer their own reads through CoreAudioObjectProperties; their ids come from
// Constants::firstMadeObjectID on, so they never collide with a device's id.
//
// Implementations are safe to call from any thread at once.
class CoreAudioObjectProperties {
 public:
  virtual ~CoreAudioObjectProperties() = default;
  // Whether the object exists among those this provider made.
  virtual bool hasObject(AudioObjectID objectID) const = 0;
  // The same contract as CoreAudioHardware's reads, for the provider's own objects.
  virtual OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                       std::uint32_t* outDataSize) = 0;
  virtual OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                   std::uint32_t* ioDataSize, void* outData) = 0;
};

class CoreAudioHardware {
 public:
  struct Constants {
    // Devices take ids below this; objects made by the stand-ins (taps, aggregate devices) from here.
    static constexpr AudioObjectID firstMadeObjectID = 0x4000'0000;
  };

  virtual ~CoreAudioHardware() = default;

  virtual OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                       std::uint32_t qualifierDataSize, const void* qualifierData,
                                       std::uint32_t* outDataSize) = 0;

  virtual OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                   std::uint32_t qualifierDataSize, const void* qualifierData,
                                   std::uint32_t* ioDataSize, void* outData) = 0;
};

}  // namespace platform
