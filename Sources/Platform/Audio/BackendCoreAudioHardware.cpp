/*
 * Answers Core Audio property reads from the backend's device list. A read passes the null checks,
 * then the fault plan, then any added provider that owns the object, and only then the built-in
 * property table. The table lookup takes a snapshot of the devices and produces a value in neutral
 * form or a status. The size call reports that value's size, while the data call copies it into
 * the caller's buffer by the rules of its kind. The provider list is the only state changed after
 * construction, and it has its own mutex.
 */
#include "Platform/Audio/BackendCoreAudioHardware.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/CFString.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"

namespace platform {

namespace {

// A property's value before it meets the caller's memory.
struct Value {
  enum class Kind {
    fixed,   // all of it or kAudioHardwareBadPropertySizeError
    idList,  // as many whole ids as fit
    string,  // a CFStringRef made for the caller only when it is written
  };
  Kind kind = Kind::fixed;
  std::vector<std::byte> bytes;  // fixed and idList
  std::string text;              // string

  // A string counts as one reference, whatever the length of its text, because the caller receives
  // a pointer and not characters.
  std::uint32_t size() const {
    return kind == Kind::string ? std::uint32_t{sizeof(CFStringRef)} : static_cast<std::uint32_t>(bytes.size());
  }
};

// Copies the object's raw bytes, so T must be trivially copyable.
template <typename T>
Value fixedValue(const T& value) {
  Value result;
  result.bytes.resize(sizeof(T));
  std::memcpy(result.bytes.data(), &value, sizeof(T));
  return result;
}

// What a property read looks at: the backend's devices, read once per call, so that every answer
// of one read agrees with itself.
struct Snapshot {
  std::vector<BackendDevice> devices;
  // Points into devices, so that vector must not be changed or copied elsewhere once this is set.
  // Null stands for the system object.
  const BackendDevice* device = nullptr;  // the object read, when it is a device
};

enum class Target { system, device };
enum class Scopes { global, directional };

// One row of the property table. The value function runs only after target and scope have matched,
// so functions in device rows may use snapshot.device without a null check.
struct Property {
  AudioObjectPropertySelector selector;
  Target target;
  Scopes scopes;
  Value (*value)(AudioBackend& backend, const Snapshot& snapshot, AudioObjectPropertyScope scope);
};

// Packs the ids one after another in the backend's order: three devices with 4-byte ids give 12
// bytes, and no devices give an empty value, which is still a successful read.
Value deviceList(AudioBackend&, const Snapshot& snapshot, AudioObjectPropertyScope) {
  Value value;
  value.kind = Value::Kind::idList;
  value.bytes.resize(snapshot.devices.size() * sizeof(AudioObjectID));
  for (std::size_t i = 0; i < snapshot.devices.size(); ++i) {
    const AudioObjectID id = snapshot.devices[i].id;
    std::memcpy(value.bytes.data() + i * sizeof(AudioObjectID), &id, sizeof(AudioObjectID));
  }
  return value;
}

Value defaultInput(AudioBackend& backend, const Snapshot&, AudioObjectPropertyScope) {
  return fixedValue(AudioObjectID{backend.defaultInputDevice()});
}

// Also the default system output: system sounds play where everything else plays.
Value defaultOutput(AudioBackend& backend, const Snapshot&, AudioObjectPropertyScope) {
  return fixedValue(AudioObjectID{backend.defaultOutputDevice()});
}

// Describes the layout only, with one buffer per stream carrying its channel count. Streams of 2
// and 1 channels give two buffers with mNumberChannels 2 and 1.
Value streamConfiguration(AudioBackend&, const Snapshot& snapshot, AudioObjectPropertyScope scope) {
  // The scope here is either input or output, since scopeMatches() has refused the others, so
  // anything but input means output.
  const auto& streams =
      scope == kAudioObjectPropertyScopeInput ? snapshot.device->inputStreams : snapshot.device->outputStreams;
  const auto count = static_cast<std::uint32_t>(streams.size());
  const auto list = allocateAudioBufferList(count);
  auto buffers = audioBuffers(*list);
  for (std::uint32_t i = 0; i < count; ++i) buffers[i].mNumberChannels = streams[i];
  Value value;
  // The list has a variable length, so its size depends on the stream count and
  // sizeof(AudioBufferList) would not do.
  value.bytes.resize(audioBufferListByteSize(count));
  std::memcpy(value.bytes.data(), list.get(), value.bytes.size());
  return value;
}

// Stores just the text. A size query goes through here as well, and making the string now would
// leave a reference that nobody releases.
Value deviceUID(AudioBackend&, const Snapshot& snapshot, AudioObjectPropertyScope) {
  Value value;
  value.kind = Value::Kind::string;
  value.text = snapshot.device->uid;
  return value;
}

// Every property the system object and the devices have.
constexpr std::array<Property, 6> properties{{
    {kAudioHardwarePropertyDevices, Target::system, Scopes::global, deviceList},
    {kAudioHardwarePropertyDefaultInputDevice, Target::system, Scopes::global, defaultInput},
    {kAudioHardwarePropertyDefaultOutputDevice, Target::system, Scopes::global, defaultOutput},
    {kAudioHardwarePropertyDefaultSystemOutputDevice, Target::system, Scopes::global, defaultOutput},
    {kAudioDevicePropertyStreamConfiguration, Target::device, Scopes::directional, streamConfiguration},
    {kAudioDevicePropertyDeviceUID, Target::device, Scopes::global, deviceUID},
}};

// Global properties accept only the global scope and directional ones only input or output, so
// asking for a UID in the input scope is refused, as is a stream configuration in the global
// scope.
bool scopeMatches(Scopes scopes, AudioObjectPropertyScope scope) {
  if (scopes == Scopes::global) return scope == kAudioObjectPropertyScopeGlobal;
  return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

enum class Read { size, data };

// The value the address names on the object, or the status that refuses the read.
std::variant<Value, OSStatus> lookUp(AudioBackend& backend, AudioObjectID objectID,
                                     const AudioObjectPropertyAddress& address) {
  Snapshot snapshot;
  snapshot.devices = backend.devices();
  if (objectID != kAudioObjectSystemObject) {
    const auto found = std::find_if(snapshot.devices.begin(), snapshot.devices.end(),
                                    [&](const BackendDevice& device) { return device.id == objectID; });
    // The object is judged before the address, so an unknown id gives the bad-object status even
    // if the selector is unknown too.
    if (found == snapshot.devices.end()) return kAudioHardwareBadObjectError;
    snapshot.device = &*found;
  }
  if (address.mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
  const Target target = snapshot.device == nullptr ? Target::system : Target::device;
  // Selector and target must both match, so a device property asked of the system object is not
  // found.
  const auto property = std::find_if(properties.begin(), properties.end(), [&](const Property& p) {
    return p.selector == address.mSelector && p.target == target;
  });
  // A wrong scope gives the same status as a property that does not exist.
  if (property == properties.end() || !scopeMatches(property->scopes, address.mScope)) {
    return kAudioHardwareUnknownPropertyError;
  }
  return property->value(backend, snapshot, address.mScope);
}

OSStatus write(const Value& value, std::uint32_t* ioDataSize, void* outData) {
  switch (value.kind) {
    case Value::Kind::idList: {
      // A short buffer gets the first ids that fit whole, as the platform does for arrays.
      const std::size_t bytes = std::min<std::size_t>(value.bytes.size(), *ioDataSize / sizeof(AudioObjectID) *
                                                                              sizeof(AudioObjectID));
      if (bytes > 0) std::memcpy(outData, value.bytes.data(), bytes);  // an empty list has no data pointer
      *ioDataSize = static_cast<std::uint32_t>(bytes);
      return noErr;
    }
    case Value::Kind::fixed:
      // Too small a buffer is refused with outData and *ioDataSize untouched. In a larger one only
      // the value's own bytes are written, and the size is lowered to match.
      if (*ioDataSize < value.size()) return kAudioHardwareBadPropertySizeError;
      std::memcpy(outData, value.bytes.data(), value.bytes.size());
      *ioDataSize = value.size();
      return noErr;
    case Value::Kind::string: {
      if (*ioDataSize < value.size()) return kAudioHardwareBadPropertySizeError;
      // Created after the size check, so a refused read leaves no string behind. The reference
      // passes to the caller, and nothing here keeps or releases it.
      const CFStringRef string = CFStringCreate(value.text);
      std::memcpy(outData, &string, sizeof string);
      *ioDataSize = value.size();
      return noErr;
    }
  }
  // Reached only if kind holds a value outside the enumerators.
  return kAudioHardwareUnspecifiedError;
}

}  // namespace

// Joins the decimal object id, a slash and the selector's text, so a planned fault can aim at one
// property of one object.
std::string propertyFaultSubject(AudioObjectID objectID, AudioObjectPropertySelector selector) {
  return std::to_string(objectID) + "/" + fourCharCodeText(selector);
}

BackendCoreAudioHardware::BackendCoreAudioHardware(std::shared_ptr<AudioBackend> backend)
    : backend_(std::move(backend)) {}

void BackendCoreAudioHardware::addObjectProperties(std::shared_ptr<CoreAudioObjectProperties> provider) {
  // Null is kept out here because providerOf() calls through the stored pointers without checking
  // them.
  if (!provider) return;
  const std::lock_guard lock(mutex_);
  providers_.push_back(std::move(provider));
}

std::shared_ptr<CoreAudioObjectProperties> BackendCoreAudioHardware::providerOf(AudioObjectID objectID) const {
  // Lower ids belong to the backend's own objects and the system object, so providers are not
  // asked about them.
  if (objectID < CoreAudioHardware::Constants::firstMadeObjectID) return nullptr;
  std::vector<std::shared_ptr<CoreAudioObjectProperties>> providers;
  {
    const std::lock_guard lock(mutex_);
    // Copied so that hasObject() runs without the mutex held; a provider that calls back into this
    // object then cannot deadlock on it.
    providers = providers_;
  }
  for (auto& provider : providers) {
    // The first provider to claim the id wins, in the order they were added.
    if (provider->hasObject(objectID)) return provider;
  }
  return nullptr;
}

OSStatus BackendCoreAudioHardware::getPropertyDataSize(AudioObjectID objectID,
                                                       const AudioObjectPropertyAddress* address, std::uint32_t,
                                                       const void*, std::uint32_t* outDataSize) {
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  // Consulted before the provider lookup, so planned faults also reach objects that a provider
  // owns.
  if (const OSStatus status = backend_->faultPlan().checkStatus(CaptureLayerFaults::getPropertyDataSize,
                                                                propertyFaultSubject(objectID, address->mSelector));
      status != noErr) {
    return status;
  }
  if (const auto provider = providerOf(objectID)) return provider->getPropertyDataSize(objectID, address, outDataSize);
  // Builds the whole value just to measure it. The data call takes a new snapshot, so a device
  // list can grow in between, and the caller then gets only as many ids as the buffer holds.
  auto found = lookUp(*backend_, objectID, *address);
  if (const auto* status = std::get_if<OSStatus>(&found)) return *status;
  *outDataSize = std::get<Value>(found).size();
  return noErr;
}

OSStatus BackendCoreAudioHardware::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                                   std::uint32_t, const void*, std::uint32_t* ioDataSize,
                                                   void* outData) {
  // A null outData is refused even where the value would be empty and nothing would be copied.
  if (address == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  if (const OSStatus status = backend_->faultPlan().checkStatus(CaptureLayerFaults::getPropertyData,
                                                                propertyFaultSubject(objectID, address->mSelector));
      status != noErr) {
    return status;
  }
  if (const auto provider = providerOf(objectID)) {
    return provider->getPropertyData(objectID, address, ioDataSize, outData);
  }
  auto found = lookUp(*backend_, objectID, *address);
  // On a refused lookup the caller's buffer and size stay as they were.
  if (const auto* status = std::get_if<OSStatus>(&found)) return *status;
  return write(std::get<Value>(found), ioDataSize, outData);
}

}  // namespace platform
