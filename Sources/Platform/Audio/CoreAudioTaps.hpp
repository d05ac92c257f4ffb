#pragma once

// Our stand-in for Core Audio's process taps and private aggregate devices: a tap of what every
// process plays, an aggregate device made from a description dictionary that lists its
// sub-devices and taps, and I/O blocks registered on that device and run on a dispatch queue.
//
// The tap hears the backend's default output device: an aggregate device that lists a tap and
// whose main sub-device is an output device delivers, once started, that device's loopback
// signal as its input: two channels of 32-bit float at the device's own rate, non-interleaved (one
// buffer per channel), handed to every started I/O block on its queue as an AudioBufferList that
// is valid during the call. A tap's stream format ('tfmt') says the same.
//
// The objects made here take ids from CoreAudioHardware::Constants::firstMadeObjectID up, never
// reused, and answer their property reads through CoreAudioObjectProperties (a tap: 'tfmt'; an
// aggregate device: 'uid ').
//
// Every call returns an OSStatus and first asks the backend's fault plan under its own name; the
// subject is the object's id in decimal for calls on an object, empty for the create calls. The
// property reads ask under "AudioObjectGetPropertyDataSize" and "AudioObjectGetPropertyData".
//
// Every member may be called from any thread, also from an I/O block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Media/CoreMedia.hpp"

namespace platform {

class AudioBackend;
class DispatchQueue;

// ---- A small property-list value: what an aggregate-device description is made of.
class PropertyListValue;
using PropertyListDictionary = std::map<std::string, PropertyListValue, std::less<>>;

class PropertyListValue {
 public:
  using Array = std::vector<PropertyListDictionary>;

  PropertyListValue(bool value) : value_(value) {}                      // NOLINT(google-explicit-constructor)
  PropertyListValue(std::string value) : value_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  PropertyListValue(const char* value) : value_(std::string(value)) {}  // NOLINT(google-explicit-constructor)
  PropertyListValue(Array value) : value_(std::move(value)) {}          // NOLINT(google-explicit-constructor)

  // Null when the value is of another kind.
  const bool* boolValue() const noexcept { return std::get_if<bool>(&value_); }
  const std::string* stringValue() const noexcept { return std::get_if<std::string>(&value_); }
  const Array* arrayValue() const noexcept { return std::get_if<Array>(&value_); }

  friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;

 private:
  std::variant<bool, std::string, Array> value_;
};

// The aggregate-device description keys.
inline constexpr std::string_view kAudioAggregateDeviceNameKey = "name";
inline constexpr std::string_view kAudioAggregateDeviceUIDKey = "uid";
inline constexpr std::string_view kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr std::string_view kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr std::string_view kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr std::string_view kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr std::string_view kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr std::string_view kAudioAggregateDeviceTapListKey = "taps";
inline constexpr std::string_view kAudioSubDeviceUIDKey = "uid";
inline constexpr std::string_view kAudioSubTapDriftCompensationKey = "drift";
inline constexpr std::string_view kAudioSubTapUIDKey = "uid";

// ---- Process taps.
enum class CATapMuteBehavior : std::int32_t {
  unmuted = 0,         // the tapped audio still reaches the output
  muted = 1,           // the tapped audio no longer reaches the output
  mutedWhenTapped = 2  // muted only while something reads the tap
};

// What a tap takes. A new description has a random UUID and is unmuted.
class CATapDescription {
 public:
  // A stereo mix of every process except those listed (Core Audio process object ids).
  static CATapDescription stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);

  const std::vector<AudioObjectID>& processes() const noexcept { return processes_; }
  bool isExclusive() const noexcept { return exclusive_; }
  bool isMono() const noexcept { return mono_; }
  const UUID& uuid() const noexcept { return uuid_; }
  void setUUID(const UUID& uuid) noexcept { uuid_ = uuid; }
  CATapMuteBehavior muteBehavior() const noexcept { return muteBehavior_; }
  void setMuteBehavior(CATapMuteBehavior behavior) noexcept { muteBehavior_ = behavior; }

 private:
  std::vector<AudioObjectID> processes_;
  bool exclusive_ = false;  // true: every process except `processes_`
  bool mono_ = false;
  UUID uuid_;
  CATapMuteBehavior muteBehavior_ = CATapMuteBehavior::unmuted;
};

// ---- Device I/O.
struct AudioTimeStamp {
  double mSampleTime = 0.0;
  std::uint64_t mHostTime = 0;  // CLOCK_MONOTONIC nanoseconds
  std::uint32_t mFlags = 0;
};

inline constexpr std::uint32_t kAudioTimeStampSampleTimeValid = 1U << 0U;
inline constexpr std::uint32_t kAudioTimeStampHostTimeValid = 1U << 1U;

// 0 names no proc.
using AudioDeviceIOProcID = std::uint64_t;

// inNow, inInputData, inInputTime, outOutputData, inOutputTime. The input list and its data are
// valid during the call only; the output list has no buffers (nothing here plays).
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                              AudioBufferList*, const AudioTimeStamp*)>;

class CoreAudioTaps final : public CoreAudioObjectProperties {
 public:
  struct Constants {
    static constexpr std::uint32_t tapChannelCount = 2;
    // The tap's rate when no output device can be found to take it from.
    static constexpr double fallbackSampleRate = 48'000.0;
  };

  explicit CoreAudioTaps(std::shared_ptr<AudioBackend> backend);
  // Stops every running device (with the backend's barrier); blocks still queued find nothing.
  ~CoreAudioTaps() override;
  CoreAudioTaps(const CoreAudioTaps&) = delete;
  CoreAudioTaps& operator=(const CoreAudioTaps&) = delete;

  // Whether the backend offers process taps at all; the calls below work either way.
  bool isAvailable() const;

  // kAudioHardwareIllegalOperationError for a null description or pointer, or a UUID that a live
  // tap has already.
  OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID);
  OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);

  // Needs a non-empty "uid" that no live aggregate device has; kAudioHardwareIllegalOperationError
  // otherwise. The main sub-device is "master", else the first entry of "subdevices".
  OSStatus AudioHardwareCreateAggregateDevice(const PropertyListDictionary& description, AudioObjectID* outDeviceID);
  // Stops the device first when it runs; its I/O procs go with it.
  OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

  // The queue must outlive the proc: destroy the proc (or its device) before the queue.
  OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID deviceID,
                                              DispatchQueue* queue, AudioDeviceIOBlock block);
  // A started proc is stopped first. Its block is released once no queued call holds it.
  OSStatus AudioDeviceDestroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID);
  // kAudioHardwareBadDeviceError when the main sub-device cannot be found or opened.
  OSStatus AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID);
  // Once it returns, no call of that proc's block starts that has not started already.
  OSStatus AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID);

  // CoreAudioObjectProperties
  bool hasObject(AudioObjectID objectID) const override;
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                               std::uint32_t* outDataSize) override;
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address, std::uint32_t* ioDataSize,
                           void* outData) override;

  // What exists now, for the checks of whoever uses the stand-in.
  std::size_t liveTapCount() const;
  std::size_t liveAggregateDeviceCount() const;
  std::size_t liveIOProcCount() const;
  std::optional<PropertyListDictionary> aggregateDeviceDescription(AudioObjectID deviceID) const;
  std::optional<CATapDescription> tapDescription(AudioObjectID tapID) const;

 private:
  struct Tap;
  struct Proc;
  struct Aggregate;

  AudioStreamBasicDescription tapFormat() const;
  std::shared_ptr<Aggregate> aggregateLocked(AudioObjectID deviceID) const;
  OSStatus startDeliveryLocked(Aggregate& aggregate);

  std::shared_ptr<AudioBackend> backend_;
  mutable std::mutex mutex_;  // the object tables; never taken by a backend callback
  AudioObjectID nextObjectID_ = CoreAudioHardware::Constants::firstMadeObjectID;
  AudioDeviceIOProcID nextProcID_ = 1;
  std::map<AudioObjectID, std::shared_ptr<Tap>> taps_;
  std::map<AudioObjectID, std::shared_ptr<Aggregate>> aggregates_;
};

}  // namespace platform
