#include "Capturing/AudioDeviceManager.hpp"

#include "Capturing/AudioDeviceJSON.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/CFString.hpp"
#include "Platform/Media/CoreMedia.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::OSStatus;

constexpr std::string_view deviceListSizeFailure = "Failed to acquire the size of list of input audio devices";
constexpr std::string_view deviceListFailure = "Failed to acquire list of input audio devices";
constexpr std::string_view configurationSizeFailure =
    "Failed to acquire audio device stream configuration size for device with ID ";
constexpr std::string_view configurationFailure = "Failed to acquire audio device stream configuration for device with ID ";
constexpr std::string_view uidSizeFailure = "Failed to acquire audio device UID for device with id ";

constexpr AudioObjectPropertyAddress deviceListAddress{platform::kAudioHardwarePropertyDevices,
                                                       platform::kAudioObjectPropertyScopeGlobal,
                                                       platform::kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress defaultInputAddress{platform::kAudioHardwarePropertyDefaultInputDevice,
                                                         platform::kAudioObjectPropertyScopeGlobal,
                                                         platform::kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress inputConfigurationAddress{platform::kAudioDevicePropertyStreamConfiguration,
                                                               platform::kAudioObjectPropertyScopeInput,
                                                               platform::kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress uidAddress{platform::kAudioDevicePropertyDeviceUID,
                                                platform::kAudioObjectPropertyScopeGlobal,
                                                platform::kAudioObjectPropertyElementMain};

constexpr std::uint32_t idByteSize = sizeof(AudioObjectID);
constexpr std::size_t bufferListHeaderSize = offsetof(platform::AudioBufferList, mBuffers);

void logFailure(std::string_view what, OSStatus status) {
  std::string message(what);
  message += ": OSStatus ";
  message += std::to_string(status);
  TovraLogger::shared().log(message, LogLevel::error, TovraProcess::audioDeviceManager);
}

// The device's id in double quotes, as every device line shows it.
void logDeviceFailure(std::string_view what, AudioObjectID deviceID, OSStatus status) {
  std::string subject(what);
  subject += '"';
  subject += std::to_string(deviceID);
  subject += '"';
  logFailure(subject, status);
}

// A list with room for at least byteSize bytes; only the count is read back, so its buffers start
// zeroed and the count starts at 0, leaving nothing stale to be mistaken for the platform's answer.
platform::AudioBufferListPtr allocateForBytes(std::uint32_t byteSize) {
  const std::size_t bufferBytes = byteSize > bufferListHeaderSize ? byteSize - bufferListHeaderSize : 0;
  const auto buffers = static_cast<std::uint32_t>((bufferBytes + sizeof(platform::AudioBuffer) - 1) /
                                                  sizeof(platform::AudioBuffer));
  auto list = platform::allocateAudioBufferList(std::max<std::uint32_t>(buffers, 1));
  list->mNumberBuffers = 0;
  return list;
}

struct CFStringReleaser {
  void operator()(std::remove_pointer_t<platform::CFStringRef>* string) const noexcept { platform::CFRelease(string); }
};

}  // namespace

AudioDeviceManager::AudioDeviceManager(platform::AudioPlatform& audioPlatform) noexcept
    : audioPlatform_(audioPlatform) {}

std::vector<AudioDeviceManager::AudioDevice> AudioDeviceManager::audioInputDevices() const {
  auto& hardware = audioPlatform_.coreAudio();
  std::vector<AudioDevice> devices;

  std::uint32_t listSize = 0;
  if (const OSStatus status = hardware.getPropertyDataSize(platform::kAudioObjectSystemObject, &deviceListAddress, 0,
                                                           nullptr, &listSize);
      status != platform::noErr) {
    logFailure(deviceListSizeFailure, status);
    return devices;
  }

  // Ask for whole ids only: a size that is not a multiple of an id must not let the platform
  // write past the array.
  std::vector<AudioObjectID> deviceIDs(listSize / idByteSize, platform::kAudioObjectUnknown);
  std::uint32_t readSize = static_cast<std::uint32_t>(deviceIDs.size()) * idByteSize;
  AudioObjectID noDevice = platform::kAudioObjectUnknown;  // somewhere valid to point at for no devices
  void* target = deviceIDs.empty() ? static_cast<void*>(&noDevice) : static_cast<void*>(deviceIDs.data());
  if (const OSStatus status = hardware.getPropertyData(platform::kAudioObjectSystemObject, &deviceListAddress, 0,
                                                       nullptr, &readSize, target);
      status != platform::noErr) {
    logFailure(deviceListFailure, status);
    return devices;
  }

  auto& capture = audioPlatform_.avFoundation();
  for (const AudioObjectID deviceID : deviceIDs) {
    if (getNumberOfChannels(deviceID) == 0) continue;
    const auto uid = getDeviceUID(deviceID);
    if (!uid) continue;
    const auto captureDevice = capture.deviceWithUniqueID(*uid);
    if (!captureDevice) continue;
    // Asked again for every device rather than once up front: the entry says what the system's
    // default was when it was made.
    devices.push_back({captureDevice->uniqueID(), captureDevice->localizedName(), isDefaultInputDevice(deviceID)});
  }
  return devices;
}

std::uint32_t AudioDeviceManager::getNumberOfChannels(platform::AudioObjectID deviceID) const {
  auto& hardware = audioPlatform_.coreAudio();
  std::uint32_t reportedSize = 0;
  if (const OSStatus status =
          hardware.getPropertyDataSize(deviceID, &inputConfigurationAddress, 0, nullptr, &reportedSize);
      status != platform::noErr) {
    logDeviceFailure(configurationSizeFailure, deviceID, status);
    return 0;
  }

  const auto list = allocateForBytes(reportedSize);
  std::uint32_t writtenSize = reportedSize;
  if (const OSStatus status =
          hardware.getPropertyData(deviceID, &inputConfigurationAddress, 0, nullptr, &writtenSize, list.get());
      status != platform::noErr) {
    logDeviceFailure(configurationFailure, deviceID, status);
    return 0;
  }

  // The count comes from the platform: believe it only as far as the bytes it wrote reach, so a
  // short answer or an inflated count never makes us read past the list.
  const std::size_t validBytes = std::min(writtenSize, reportedSize);
  if (validBytes < sizeof(list->mNumberBuffers)) return 0;
  const std::size_t buffersWritten =
      validBytes > bufferListHeaderSize ? (validBytes - bufferListHeaderSize) / sizeof(platform::AudioBuffer) : 0;
  const std::size_t count = std::min<std::size_t>(list->mNumberBuffers, buffersWritten);

  std::uint32_t channels = 0;
  for (const auto& buffer : std::span<const platform::AudioBuffer>(list->mBuffers, count)) {
    channels += buffer.mNumberChannels;  // wraps like the platform's 32-bit sum
  }
  return channels;
}

std::optional<std::string> AudioDeviceManager::getDeviceUID(platform::AudioObjectID deviceID) const {
  auto& hardware = audioPlatform_.coreAudio();
  std::uint32_t reportedSize = 0;
  if (const OSStatus status = hardware.getPropertyDataSize(deviceID, &uidAddress, 0, nullptr, &reportedSize);
      status != platform::noErr) {
    logDeviceFailure(uidSizeFailure, deviceID, status);
    return std::nullopt;
  }

  // Room for exactly one reference, whatever size was reported. The status is not looked at: a
  // reference that is still null is what tells a failed read.
  platform::CFStringRef uid = nullptr;
  std::uint32_t size = sizeof(uid);
  static_cast<void>(hardware.getPropertyData(deviceID, &uidAddress, 0, nullptr, &size, static_cast<void*>(&uid)));
  if (uid == nullptr) return std::nullopt;
  const std::unique_ptr<std::remove_pointer_t<platform::CFStringRef>, CFStringReleaser> owned(uid);
  return platform::CFStringToString(uid);
}

bool AudioDeviceManager::isDefaultInputDevice(platform::AudioObjectID deviceID) const {
  AudioObjectID defaultDevice = platform::kAudioObjectUnknown;
  std::uint32_t size = idByteSize;
  const OSStatus status = audioPlatform_.coreAudio().getPropertyData(
      platform::kAudioObjectSystemObject, &defaultInputAddress, 0, nullptr, &size, static_cast<void*>(&defaultDevice));
  return status == platform::noErr && defaultDevice == deviceID;
}

nlohmann::ordered_json toJSON(const AudioDeviceManager::AudioDevice& device) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["deviceId"] = device.deviceId;
  json["deviceName"] = device.deviceName;
  json["isDefaultDevice"] = device.isDefaultDevice;
  return json;
}

}  // namespace tovra
