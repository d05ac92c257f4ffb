/*
 * Holds the state of the simulated machine and answers Core Audio property reads, AVFoundation
 * look-ups and permission requests from it. Audio starts at the real-time clock or a direct
 * caller, goes through deliver(), which renders the signal, and on to the running sessions of that
 * device; finished buffers come back through dispatchDelivery(), which counts them until their
 * jobs have run. mutex_ guards this state, while deliveryMutex_ guards the delivery counters and
 * held jobs. Sessions are called and notifications posted with mutex_ released, because sessions
 * call into the model while holding their own lock.
 */
#include "Platform/Audio/Simulated/SimulatedAudioModel.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "Platform/Audio/CFString.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureDevice.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureSession.hpp"
#include "Platform/Runtime/Dispatch.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

namespace {

constexpr std::uint32_t idSize = sizeof(AudioObjectID);

// Property sizes are 32-bit, so the narrowing is made explicit here; it assumes sizes below 4 GiB.
std::uint32_t byteSize(std::size_t bytes) { return static_cast<std::uint32_t>(bytes); }

// The streams of the direction a property read names (input or output scope).
const std::vector<std::uint32_t>& streamsIn(const SimulatedDeviceSpec& spec, AudioObjectPropertyScope scope) {
  // Any scope but input selects the outputs. checkReadLocked() has already refused scopes that are
  // neither input nor output.
  return scope == kAudioObjectPropertyScopeInput ? spec.inputStreams : spec.outputStreams;
}

// Writes a fixed-size value when the caller's memory holds it, nothing otherwise.
template <typename T>
OSStatus writeValue(const T& value, std::uint32_t* ioDataSize, void* outData) {
  // A larger buffer is accepted and the size set to what was written; on failure both the memory
  // and the size stay as they were.
  if (*ioDataSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  // memcpy asks nothing of the alignment of outData.
  std::memcpy(outData, &value, sizeof(T));
  *ioDataSize = sizeof(T);
  return noErr;
}

}  // namespace

SimulatedAudioModel::SimulatedAudioModel(const std::shared_ptr<NotificationCenter>& notificationCenter,
                                         Permission permission)
    : notificationCenter_(notificationCenter), permission_(permission) {}

void SimulatedAudioModel::post(const Notification& notification) const {
  // The center is held weakly: once it is gone, notifications are dropped silently.
  if (const auto center = notificationCenter_.lock()) center->post(notification);
}

SimulatedAudioModel::~SimulatedAudioModel() = default;

// ---------------------------------------------------------------------------------------------
// Hardware

const SimulatedAudioModel::Device* SimulatedAudioModel::findLocked(std::string_view uid) const {
  // The caller must hold mutex_, as for each method here whose name ends in Locked. The pointer
  // must not be kept past the lock or past a change to the device list.
  const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.spec.uid == uid; });
  return found == devices_.end() ? nullptr : &*found;
}

SimulatedAudioModel::Device* SimulatedAudioModel::findLocked(std::string_view uid) {
  // as_const selects the const overload; without it this function would call itself forever. The
  // const_cast is allowed because this overload needs a non-const model, whose devices are not
  // const either.
  return const_cast<Device*>(std::as_const(*this).findLocked(uid));
}

const SimulatedAudioModel::Device* SimulatedAudioModel::findLocked(AudioObjectID id) const {
  const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
  return found == devices_.end() ? nullptr : &*found;
}

AudioObjectID SimulatedAudioModel::connectDevice(SimulatedDeviceSpec spec) {
  std::shared_ptr<SimulatedCaptureDevice> announced;
  AudioObjectID id = kAudioObjectUnknown;
  {
    const std::lock_guard lock(mutex_);
    if (findLocked(spec.uid) != nullptr) return kAudioObjectUnknown;  // one device per UID
    // Ids count up and are not given out again after a disconnect, so a stale id finds nothing
    // instead of a newer device.
    id = nextDeviceID_++;
    Device device{id, std::move(spec), 0, nullptr};
    // A device without input channels keeps a null capture object, and so is neither announced nor
    // offered to AVFoundation.
    if (device.spec.inputChannels() > 0) {
      device.captureDevice = std::make_shared<SimulatedCaptureDevice>(device.spec.uid, device.spec.name);
    }
    // Like the platform, the first device of a direction becomes its default.
    if (defaultInput_ == kAudioObjectUnknown && device.spec.inputChannels() > 0) defaultInput_ = id;
    if (defaultOutput_ == kAudioObjectUnknown && device.spec.outputChannels() > 0) defaultOutput_ = id;
    // Has to come before the move below, which empties the local device.
    announced = offeredLocked(&device);
    devices_.push_back(std::move(device));
  }
  // Posted after the lock is released, so that an observer can call back into the model.
  if (announced) postDeviceNotification(AVCaptureDeviceWasConnectedNotification, announced);
  return id;
}

bool SimulatedAudioModel::disconnectDevice(std::string_view uid) {
  std::shared_ptr<SimulatedCaptureDevice> announced;
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.spec.uid == uid; });
    if (found == devices_.end()) return false;
    // Taken while the entry still exists. A device hidden from AVFoundation gives null here and
    // leaves without a notification.
    announced = offeredLocked(&*found);
    // Others may still hold the capture object after the erase, so it is marked disconnected,
    // hidden or not.
    if (found->captureDevice) found->captureDevice->setConnected(false);
    // Copied out, because the erase invalidates found and the defaults are compared with the id
    // afterwards.
    const AudioObjectID id = found->id;
    devices_.erase(found);
    // The platform moves a default that went away to the first remaining device of that direction.
    const auto firstWith = [&](auto channels) {
      // Searches in order of connection. With inputs 1, 2 and 3 and 1 as the default, removing 1
      // makes 2 the default. With no input left the default becomes kAudioObjectUnknown, and the
      // next input connected takes its place.
      const auto next = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return channels(d) > 0; });
      return next == devices_.end() ? kAudioObjectUnknown : next->id;
    };
    if (defaultInput_ == id) defaultInput_ = firstWith([](const Device& d) { return d.spec.inputChannels(); });
    if (defaultOutput_ == id) defaultOutput_ = firstWith([](const Device& d) { return d.spec.outputChannels(); });
  }
  if (announced) postDeviceNotification(AVCaptureDeviceWasDisconnectedNotification, announced);
  return true;
}

std::optional<AudioObjectID> SimulatedAudioModel::deviceID(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  const auto* device = findLocked(uid);
  if (device == nullptr) return std::nullopt;
  return device->id;
}

std::vector<AudioObjectID> SimulatedAudioModel::deviceIDs() const {
  const std::lock_guard lock(mutex_);
  std::vector<AudioObjectID> ids;
  for (const auto& device : devices_) ids.push_back(device.id);
  return ids;
}

void SimulatedAudioModel::setDefaultInputDevice(AudioObjectID id) {
  const std::lock_guard lock(mutex_);
  // Stored as given, without a look-up. An id that names no device is still returned by the
  // property read, while defaultCaptureDevice() gives null for it.
  defaultInput_ = id;
}

void SimulatedAudioModel::setDefaultOutputDevice(AudioObjectID id) {
  const std::lock_guard lock(mutex_);
  defaultOutput_ = id;
}

AudioObjectID SimulatedAudioModel::defaultInputDevice() const {
  const std::lock_guard lock(mutex_);
  return defaultInput_;
}

AudioObjectID SimulatedAudioModel::defaultOutputDevice() const {
  const std::lock_guard lock(mutex_);
  return defaultOutput_;
}

bool SimulatedAudioModel::setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal) {
  const std::lock_guard lock(mutex_);
  auto* device = findLocked(uid);
  if (device == nullptr) return false;
  // Counts from the next deliver() on; one already rendering holds its own reference to the old
  // generator.
  device->spec.signal = std::move(signal);
  return true;
}

bool SimulatedAudioModel::setKnownToAVFoundation(std::string_view uid, bool known) {
  const std::lock_guard lock(mutex_);
  auto* device = findLocked(uid);
  if (device == nullptr) return false;
  // Changes later look-ups and announcements, but posts no notification itself.
  device->spec.knownToAVFoundation = known;
  return true;
}

std::uint64_t SimulatedAudioModel::framesProduced(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  const auto* device = findLocked(uid);
  // An unknown UID gives 0 as well, the same as a device that has produced nothing yet.
  return device == nullptr ? 0 : device->framesProduced;
}

std::shared_ptr<SimulatedCaptureDevice> SimulatedAudioModel::captureDeviceObject(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  const auto* device = findLocked(uid);
  // Ignores knownToAVFoundation, unlike captureDevice(), so it also finds hidden devices.
  return device == nullptr ? nullptr : device->captureDevice;
}

void SimulatedAudioModel::postDeviceNotification(const char* name,
                                                 const std::shared_ptr<SimulatedCaptureDevice>& device) {
  post(Notification{name, device, {}});
}

// ---------------------------------------------------------------------------------------------
// AVFoundation look-ups

std::shared_ptr<SimulatedCaptureDevice> SimulatedAudioModel::offeredLocked(const Device* device) const {
  if (device == nullptr || !device->spec.knownToAVFoundation) return nullptr;
  return device->captureDevice;
}

std::shared_ptr<SimulatedCaptureDevice> SimulatedAudioModel::captureDevice(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  return offeredLocked(findLocked(uid));
}

std::shared_ptr<SimulatedCaptureDevice> SimulatedAudioModel::defaultCaptureDevice() const {
  const std::lock_guard lock(mutex_);
  // Overrides the default input without changing it, so clearing the flag brings the same device
  // back.
  if (noDefaultCaptureDevice_) return nullptr;
  return offeredLocked(findLocked(defaultInput_));
}

void SimulatedAudioModel::setNoDefaultCaptureDevice(bool none) {
  const std::lock_guard lock(mutex_);
  noDefaultCaptureDevice_ = none;
}

void SimulatedAudioModel::setSessionsRefuseOutputs(bool refuse) {
  const std::lock_guard lock(mutex_);
  sessionsRefuseOutputs_ = refuse;
}

bool SimulatedAudioModel::sessionsRefuseOutputs() const {
  const std::lock_guard lock(mutex_);
  return sessionsRefuseOutputs_;
}

// ---------------------------------------------------------------------------------------------
// Permission

AVAuthorizationStatus SimulatedAudioModel::authorizationStatus() const {
  const std::lock_guard lock(mutex_);
  return permission_.status;
}

void SimulatedAudioModel::setAuthorizationStatus(AVAuthorizationStatus status) {
  const std::lock_guard lock(mutex_);
  // Requests already waiting are not answered by this; that takes answerPendingAccessRequests().
  permission_.status = status;
}

void SimulatedAudioModel::setAccessAnswer(std::optional<bool> answer) {
  const std::lock_guard lock(mutex_);
  // nullopt makes later requests wait. Requests already scheduled keep the answer they captured.
  permission_.answer = answer;
}

bool SimulatedAudioModel::settleAccessLocked(bool answer) {
  // Changes the status just while it is undecided, so the first answer wins: after a denial, a
  // later call with true leaves denied in place and returns false.
  if (permission_.status == AVAuthorizationStatus::notDetermined) {
    permission_.status = answer ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
  }
  return permission_.status == AVAuthorizationStatus::authorized;
}

void SimulatedAudioModel::answerPendingAccessRequests(bool answer) {
  std::vector<std::function<void(bool)>> waiting;
  bool granted = false;
  {
    const std::lock_guard lock(mutex_);
    // The waiting requests get the settled status, not the argument: if access was denied before,
    // a late true still reports false.
    granted = settleAccessLocked(answer);
    // Swapped out under the lock, so two concurrent calls cannot answer the same request twice.
    waiting.swap(pendingAccessRequests_);
  }
  for (auto& completion : waiting) {
    // Runs on the global queue without mutex_, so a completion may call the model again.
    DispatchQueue::global().async([completion = std::move(completion), granted] { completion(granted); });
  }
}

void SimulatedAudioModel::requestAccess(std::function<void(bool)> completion) {
  const std::lock_guard lock(mutex_);
  // Counted before any branch, so requests that are answered from a settled status or left waiting
  // count too.
  ++accessRequests_;
  if (permission_.status != AVAuthorizationStatus::notDetermined) {
    // Already decided, but still answered through the queue: a completion called right here would
    // run with mutex_ held and block on any call into the model.
    const bool granted = permission_.status == AVAuthorizationStatus::authorized;
    DispatchQueue::global().async([completion = std::move(completion), granted] { completion(granted); });
    return;
  }
  // Without a set answer the request waits, with no time limit, for answerPendingAccessRequests().
  if (!permission_.answer) {
    pendingAccessRequests_.push_back(std::move(completion));
    return;
  }
  // The user answers after a while; the first answer decides, later requests get the same.
  DispatchQueue::global().asyncAfter(
      permission_.answerDelay, [model = shared_from_this(), completion = std::move(completion), answer = *permission_.answer] {
        // The captured shared reference keeps the model alive through the delay.
        bool granted = false;
        {
          const std::lock_guard answerLock(model->mutex_);
          // Another request or a direct status change may have decided in the meantime; then that
          // result is reported and not this request's own answer.
          granted = model->settleAccessLocked(answer);
        }
        completion(granted);
      });
}

std::size_t SimulatedAudioModel::accessRequestCount() const {
  const std::lock_guard lock(mutex_);
  return accessRequests_;
}

// ---------------------------------------------------------------------------------------------
// Core Audio view

OSStatus SimulatedAudioModel::checkReadLocked(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                              PropertyRead read) {
  // The scope is not part of the key, so input and output reads of one property share a fault and
  // a counter.
  const FaultKey key{objectID, address->mSelector, read};
  // Comes first, so reads that fail below are counted as well.
  ++propertyReads_[key];
  // Ahead of the existence check, so a fault can also give a chosen status for an id that names no
  // device.
  if (const auto fault = propertyFaults_.find(key); fault != propertyFaults_.end()) return fault->second;
  // Both property readers rely on this check: they dereference findLocked(objectID) without a null
  // test, which holds because mutex_ stays locked between the check and the use.
  if (objectID != kAudioObjectSystemObject && findLocked(objectID) == nullptr) return kAudioHardwareBadObjectError;
  if (address->mElement != kAudioObjectPropertyElementMain) return kAudioHardwareUnknownPropertyError;
  const bool global = address->mScope == kAudioObjectPropertyScopeGlobal;
  const bool directional =
      address->mScope == kAudioObjectPropertyScopeInput || address->mScope == kAudioObjectPropertyScopeOutput;
  if (objectID == kAudioObjectSystemObject) {
    switch (address->mSelector) {
      case kAudioHardwarePropertyDevices:
      case kAudioHardwarePropertyDefaultInputDevice:
      case kAudioHardwarePropertyDefaultOutputDevice:
        return global ? noErr : kAudioHardwareUnknownPropertyError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }
  switch (address->mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      // Streams are listed per direction, so the global scope is refused here, whereas the UID
      // below is accepted in the global scope alone.
      return directional ? noErr : kAudioHardwareUnknownPropertyError;
    case kAudioDevicePropertyDeviceUID:
      return global ? noErr : kAudioHardwareUnknownPropertyError;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus SimulatedAudioModel::getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                                  std::uint32_t* outDataSize) {
  // Null pointers are refused before the read is counted.
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  if (const OSStatus status = checkReadLocked(objectID, address, PropertyRead::size); status != noErr) return status;
  switch (address->mSelector) {
    // Three devices with 4-byte ids give 12. The list may change before the data is read, so the
    // caller must go by the size that getPropertyData() returns.
    case kAudioHardwarePropertyDevices:
      *outDataSize = byteSize(devices_.size() * idSize);
      return noErr;
    case kAudioHardwarePropertyDefaultInputDevice:
    case kAudioHardwarePropertyDefaultOutputDevice:
      *outDataSize = idSize;
      return noErr;
    case kAudioDevicePropertyStreamConfiguration: {
      const auto& streams = streamsIn(findLocked(objectID)->spec, address->mScope);
      *outDataSize = byteSize(audioBufferListByteSize(static_cast<std::uint32_t>(streams.size())));
      return noErr;
    }
    // The size of the string reference, not of the text behind it.
    case kAudioDevicePropertyDeviceUID:
      *outDataSize = sizeof(CFStringRef);
      return noErr;
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus SimulatedAudioModel::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                              std::uint32_t* ioDataSize, void* outData) {
  if (address == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  if (const OSStatus status = checkReadLocked(objectID, address, PropertyRead::data); status != noErr) return status;
  switch (address->mSelector) {
    case kAudioHardwarePropertyDevices: {
      // A short buffer gets the first ids that fit whole, as the platform does for arrays.
      const std::size_t count = std::min<std::size_t>(devices_.size(), *ioDataSize / idSize);
      // For example, 10 bytes of room and three devices with 4-byte ids: two ids are copied and
      // the size becomes 8. With less than 4 bytes nothing is copied and the read still succeeds.
      auto* out = static_cast<unsigned char*>(outData);
      for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * idSize, &devices_[i].id, idSize);
      *ioDataSize = byteSize(count * idSize);
      return noErr;
    }
    case kAudioHardwarePropertyDefaultInputDevice:
      return writeValue(defaultInput_, ioDataSize, outData);
    case kAudioHardwarePropertyDefaultOutputDevice:
      return writeValue(defaultOutput_, ioDataSize, outData);
    case kAudioDevicePropertyStreamConfiguration: {
      const auto& streams = streamsIn(findLocked(objectID)->spec, address->mScope);
      const auto count = static_cast<std::uint32_t>(streams.size());
      const std::size_t needed = audioBufferListByteSize(count);
      // Refused whole, unlike the device list above: a cut list would announce more buffers than
      // it holds.
      if (*ioDataSize < needed) return kAudioHardwareBadPropertySizeError;
      const auto list = allocateAudioBufferList(count);
      auto buffers = audioBuffers(*list);
      // One buffer per stream: input streams of 2 and 1 channels are reported as two buffers, with
      // 2 and 1 channels.
      for (std::uint32_t i = 0; i < count; ++i) buffers[i].mNumberChannels = streams[i];
      std::memcpy(outData, list.get(), needed);
      *ioDataSize = byteSize(needed);
      return noErr;
    }
    case kAudioDevicePropertyDeviceUID: {
      // Checked before the string is created. If the check were left to writeValue(), the new
      // string would leak on a short buffer.
      if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      // The new reference passes to the caller, who has to release it, as with Core Audio itself.
      const CFStringRef uid = CFStringCreate(findLocked(objectID)->spec.uid);
      return writeValue(uid, ioDataSize, outData);
    }
    default:
      return kAudioHardwareUnknownPropertyError;
  }
}

void SimulatedAudioModel::failPropertyRead(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                           PropertyRead read, OSStatus status) {
  const std::lock_guard lock(mutex_);
  const FaultKey key{objectID, selector, read};
  // noErr removes the entry instead of being stored: a stored noErr would make checkReadLocked()
  // report success before it has looked for the object.
  if (status == noErr) {
    propertyFaults_.erase(key);
  } else {
    propertyFaults_[key] = status;
  }
}

void SimulatedAudioModel::clearPropertyFaults() {
  const std::lock_guard lock(mutex_);
  // The read counters stay as they are.
  propertyFaults_.clear();
}

std::size_t SimulatedAudioModel::propertyReadCount(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                                   PropertyRead read) const {
  const std::lock_guard lock(mutex_);
  const auto found = propertyReads_.find(FaultKey{objectID, selector, read});
  return found == propertyReads_.end() ? 0 : found->second;
}

// ---------------------------------------------------------------------------------------------
// Sessions

void SimulatedAudioModel::dropEndedSessionsLocked() {
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
}

void SimulatedAudioModel::registerSession(const std::shared_ptr<SimulatedCaptureSession>& session) {
  const std::lock_guard lock(mutex_);
  dropEndedSessionsLocked();
  // The list does not own its sessions; entries of ended ones expire and are swept out at the next
  // registration or end.
  sessions_.push_back(session);
}

void SimulatedAudioModel::sessionEnded() {
  // The ending session can no longer be locked, so its entry is among the expired ones.
  const std::lock_guard lock(mutex_);
  dropEndedSessionsLocked();
}

void SimulatedAudioModel::sessionStartedOrStopped(bool started) {
  {
    const std::lock_guard lock(mutex_);
    if (started) {
      ++runningSessions_;
    } else if (runningSessions_ > 0) {
      // A stop without a matching start leaves the count at zero instead of taking it below.
      --runningSessions_;
    }
  }
  // Wakes runRealTimeClock(), which sleeps while no session runs.
  clockWakeUp_.notify_all();
}

std::vector<std::shared_ptr<SimulatedCaptureSession>> SimulatedAudioModel::liveSessionsLocked() const {
  std::vector<std::shared_ptr<SimulatedCaptureSession>> live;
  for (const auto& weak : sessions_) {
    // lock() tests and takes the reference in one step, so the session cannot end in between.
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

std::vector<std::shared_ptr<SimulatedCaptureSession>> SimulatedAudioModel::liveSessions() const {
  std::vector<std::shared_ptr<SimulatedCaptureSession>> live;
  {
    const std::lock_guard lock(mutex_);
    live = liveSessionsLocked();
  }
  return live;
}

void SimulatedAudioModel::raiseRuntimeError(const SimulatedCaptureSession& session, std::shared_ptr<NSError> error) {
  // The session posts for itself, so the notification carries the shared object.
  for (const auto& live : liveSessions()) {
    // Matched by address among the registered sessions. If the session is not found there, the
    // error is dropped.
    if (live.get() == &session) live->postRuntimeError(std::move(error));
  }
}

// ---------------------------------------------------------------------------------------------
// Deliveries

bool SimulatedAudioModel::deliver(std::string_view uid, std::size_t frames) {
  // Declared outside the locked block because these may turn out to be the last references: an
  // ending session calls sessionEnded(), which locks mutex_ and would deadlock if the references
  // were dropped inside.
  std::vector<std::shared_ptr<SimulatedCaptureSession>> sessions;
  std::shared_ptr<const SignalGenerator> signal;
  std::uint64_t firstFrame = 0;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  {
    const std::lock_guard lock(mutex_);
    auto* device = findLocked(uid);
    // False means there is no such input device. True does not promise that a session received
    // anything.
    if (device == nullptr || device->spec.inputChannels() == 0) return false;
    // The hardware's clock runs whether or not anyone listens.
    firstFrame = device->framesProduced;
    // The range is claimed under the lock, so concurrent calls never render the same frames: two
    // calls of 480 on a new device start at frames 0 and 480.
    device->framesProduced += frames;
    signal = device->spec.signal;
    channels = device->spec.inputChannels();
    rate = device->spec.sampleRate;
    sessions = liveSessionsLocked();
  }
  // Asked on the local copy, with mutex_ free. A session that stops after this check may still be
  // handed these frames.
  std::erase_if(sessions, [&](const auto& session) {
    return !session->isRunning() || session->inputDeviceUID() != std::optional<std::string>(uid);
  });
  // Rendering is skipped, yet the frame counter has moved on, so a session that joins later hears
  // the signal from its current position.
  if (sessions.empty() || frames == 0) return true;
  // Interleaved: 480 frames of 2 channels make 960 samples. Without a generator the zeros go out
  // as silence.
  std::vector<float> samples(frames * channels, 0.0F);
  if (signal) signal->render(firstFrame, static_cast<double>(rate), channels, samples);
  // Rendered once and passed to each session, so all of them get identical frames.
  for (const auto& session : sessions) session->deliverNative(uid, samples, channels, rate);
  return true;
}

std::size_t SimulatedAudioModel::deliverToRunningSessions(std::chrono::nanoseconds duration) {
  // Sessions are asked for their device outside the model's lock: a session calls into the model
  // while it holds its own lock, so the model never waits for a session's.
  std::set<std::string, std::less<>> inUse;
  for (const auto& session : liveSessions()) {
    if (!session->isRunning()) continue;
    // The set holds each UID once: two sessions on one microphone lead to a single deliver() call,
    // which serves both and moves the frame counter once.
    if (auto uid = session->inputDeviceUID()) inUse.insert(std::move(*uid));
  }
  std::size_t delivered = 0;
  for (const auto& uid : inUse) {
    std::uint32_t rate = 0;
    {
      const std::lock_guard lock(mutex_);
      const auto* device = findLocked(uid);
      // The device may have been disconnected since its session named it.
      if (device == nullptr) continue;
      rate = device->spec.sampleRate;
    }
    // 48000 Hz over 10 ms gives 480 frames. A fraction is cut off: 44100 Hz over 1 ms is 44.1 and
    // gives 44.
    const auto frames = static_cast<std::size_t>(static_cast<long double>(rate) *
                                                 static_cast<long double>(duration.count()) / 1e9L);
    if (deliver(uid, frames)) ++delivered;
  }
  return delivered;
}

void SimulatedAudioModel::dispatchDelivery(DispatchQueue& queue, std::function<void()> job) {
  // The count goes down after the job has run, so the job must not throw; SimulatedAudioDataOutput
  // catches its delegate's exceptions inside the job. The captured reference keeps the model alive
  // until then.
  auto counted = [model = shared_from_this(), job = std::move(job)] {
    job();
    model->deliveryFinished();
  };
  {
    const std::lock_guard lock(deliveryMutex_);
    // Counted before the job reaches its queue, so waitUntilDelivered() cannot miss it. Held jobs
    // count as pending too.
    ++deliveriesPending_;
    if (deliveriesHeld_) {
      // The queue is remembered by address and has to live until releaseDeliveries().
      heldDeliveries_.emplace_back(&queue, std::move(counted));
      return;
    }
  }
  // Outside the lock, because the job may start at once on another thread and needs deliveryMutex_
  // to finish.
  queue.async(std::move(counted));
}

void SimulatedAudioModel::deliveryFinished() {
  {
    const std::lock_guard lock(deliveryMutex_);
    --deliveriesPending_;
    // Goes up for each job that has run, even when the delegate was gone and its buffer was
    // dropped.
    ++buffersHandled_;
  }
  deliveriesDone_.notify_all();
}

bool SimulatedAudioModel::waitUntilDelivered(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(deliveryMutex_);
  // Returns false on timeout, which is the sure result while deliveries are held and some are
  // pending. The same goes for a call from inside a delivery job, since that job is itself still
  // counted.
  return deliveriesDone_.wait_for(lock, timeout, [&] { return deliveriesPending_ == 0; });
}

void SimulatedAudioModel::holdDeliveries() {
  const std::lock_guard lock(deliveryMutex_);
  deliveriesHeld_ = true;
}

void SimulatedAudioModel::releaseDeliveries() {
  std::vector<std::pair<DispatchQueue*, std::function<void()>>> held;
  {
    const std::lock_guard lock(deliveryMutex_);
    deliveriesHeld_ = false;
    held.swap(heldDeliveries_);
  }
  // Queued in the order of arrival. They were counted when they came in, so they are not counted
  // again.
  for (auto& [queue, job] : held) queue->async(std::move(job));
}

std::uint64_t SimulatedAudioModel::buffersHandled() const {
  const std::lock_guard lock(deliveryMutex_);
  return buffersHandled_;
}

// ---------------------------------------------------------------------------------------------
// Real-time clock

void SimulatedAudioModel::runRealTimeClock(std::stop_token stop, std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  // Far behind (a stalled machine, a debugger): start counting afresh instead of bursting.
  const auto maximumLateness = period * Constants::maximumLatePeriods;
  // Held throughout the loop except during the waits, which release it, and around the delivery.
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Sleeps until a session runs. A false result means that a stop was requested while none did.
    if (!clockWakeUp_.wait(lock, stop, [&] { return runningSessions_ > 0; })) break;
    // Taken afresh after each idle time, so the pause is not made up with a burst of periods.
    auto epoch = Clock::now();
    std::uint64_t tick = 0;
    while (!stop.stop_requested() && runningSessions_ > 0) {
      // Counted from epoch and not from the last wake-up, so small delays do not add up: with a 10
      // ms period the third tick is due at epoch + 30 ms, even if the second ran late.
      const auto deadline = epoch + period * static_cast<std::int64_t>(++tick);
      // Wakes only for a stop; start and stop of sessions are seen at the next deadline.
      if (clockWakeUp_.wait_until(lock, stop, deadline, [] { return false; })) break;
      // The predicate above is false at all times, so the wait returns false for a stop as well as
      // for a reached deadline; this line tells them apart.
      if (stop.stop_requested()) break;
      // deliverToRunningSessions() locks mutex_ itself and would deadlock if it were still held
      // here.
      lock.unlock();
      deliverToRunningSessions(period);
      // Smaller delays are caught up, since deadlines already past make the next waits return at
      // once. Beyond the limit the missed periods are skipped.
      if (Clock::now() - deadline > maximumLateness) {
        epoch = Clock::now();
        tick = 0;
      }
      // Taken back before the loop condition reads runningSessions_ and before the next wait,
      // which both need it.
      lock.lock();
    }
  }
}

}  // namespace platform
