/*
 * Emulates process taps and aggregate devices over an audio backend. Taps and aggregates live in
 * two tables under mutex_, and IO procs are registered on an aggregate. Starting a proc opens a
 * loopback stream on the aggregate's main sub-device if its description lists a tap; each
 * hand-over is copied once and dispatched to the queues of the started procs. When no proc is left
 * started, the loopback is moved out and stopped. Where both locks are needed, mutex_ is taken
 * before an aggregate's procsMutex, and procsMutex is never held while a stream is started or
 * stopped, because the stream's callback takes it.
 */
#include "Platform/Audio/CoreAudioTaps.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/CFString.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

namespace {

// Writes an id in decimal as a fault-plan subject: object 0x40000000 becomes "1073741824".
std::string idText(std::uint64_t id) { return std::to_string(id); }

// Null stands for a missing key, which lets callers tell it from an entry that is present but
// empty.
const std::string* stringEntry(const PropertyListDictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.stringValue();
}

const PropertyListValue::Array* arrayEntry(const PropertyListDictionary& dictionary, std::string_view key) {
  const auto found = dictionary.find(key);
  return found == dictionary.end() ? nullptr : found->second.arrayValue();
}

// The main sub-device's UID: "master", else the first sub-device's.
std::string mainSubDeviceUID(const PropertyListDictionary& description) {
  if (const auto* main = stringEntry(description, kAudioAggregateDeviceMainSubDeviceKey)) return *main;
  const auto* subDevices = arrayEntry(description, kAudioAggregateDeviceSubDeviceListKey);
  if (subDevices == nullptr || subDevices->empty()) return {};
  const auto* uid = stringEntry(subDevices->front(), kAudioSubDeviceUIDKey);
  return uid != nullptr ? *uid : std::string();
}

// A tap list that is present but empty counts as no tap.
bool listsTap(const PropertyListDictionary& description) {
  const auto* taps = arrayEntry(description, kAudioAggregateDeviceTapListKey);
  return taps != nullptr && !taps->empty();
}

// The tap format and the aggregate's UID are both answered at this one scope and element only.
bool isGlobalMainAddress(const AudioObjectPropertyAddress& address) {
  return address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == kAudioObjectPropertyElementMain;
}

// One hand-over's samples, copied out of the backend's planes so that queued blocks can read them
// later; the list points into `samples`.
struct InputBuffers {
  // Must keep its size once the list is filled in: a reallocation would leave every mData pointer
  // dangling.
  std::vector<float> samples;
  AudioBufferListPtr list;
  // A list of zero buffers, handed to the block as its output argument because procs here only
  // receive input.
  AudioBufferListPtr emptyOutput;
  AudioTimeStamp time;
};

std::shared_ptr<const InputBuffers> copyInput(const BackendFrames& frames, const BackendStreamFormat& format,
                                              double sampleTime) {
  auto input = std::make_shared<InputBuffers>();
  const auto planeCount = static_cast<std::uint32_t>(frames.planes.size());
  // Counts floats, not frames. With 512 stereo frames, interleaved data is one plane of 1024
  // floats (4096 bytes); otherwise there are two planes of 512 floats (2048 bytes each), the
  // second copied to offset 512.
  const std::size_t perPlane = format.interleaved ? std::size_t{frames.frames} * format.channels : frames.frames;
  // Never empty, so that even a hand-over of no frames points its buffers at memory.
  input->samples.resize(std::max<std::size_t>(perPlane * planeCount, 1));
  input->list = allocateAudioBufferList(planeCount);
  input->emptyOutput = allocateAudioBufferList(0);
  auto buffers = audioBuffers(*input->list);
  for (std::uint32_t plane = 0; plane < planeCount; ++plane) {
    float* const destination = input->samples.data() + perPlane * plane;
    // With no frames the backend's plane pointers are not read at all.
    if (perPlane > 0) std::memcpy(destination, frames.planes[plane], perPlane * sizeof(float));
    buffers[plane].mNumberChannels = format.interleaved ? format.channels : 1;
    buffers[plane].mDataByteSize = static_cast<std::uint32_t>(perPlane * sizeof(float));
    buffers[plane].mData = destination;
  }
  input->time.mSampleTime = sampleTime;
  input->time.mHostTime = frames.hostTimeNanoseconds;
  input->time.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  return input;
}

}  // namespace

CATapDescription CATapDescription::stereoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes) {
  CATapDescription description;
  description.processes_ = std::move(processes);
  // Marks the list as the processes to leave out rather than the ones to tap.
  description.exclusive_ = true;
  description.mono_ = false;
  return description;
}

struct CoreAudioTaps::Tap {
  CATapDescription description;
};

// Held by shared_ptr in the aggregate's list and in each queued block, so a block that runs after
// the proc was destroyed still finds its flag and its callable. The flag is atomic because queued
// blocks read it without any lock.
struct CoreAudioTaps::Proc {
  Proc(AudioDeviceIOProcID procID, DispatchQueue* handlerQueue, AudioDeviceIOBlock ioBlock)
      : id(procID), queue(handlerQueue), block(std::move(ioBlock)) {}
  const AudioDeviceIOProcID id;
  DispatchQueue* const queue;
  const AudioDeviceIOBlock block;
  std::atomic<bool> started{false};
};

struct CoreAudioTaps::Aggregate {
  PropertyListDictionary description;
  std::string uid;

  // The procs, for the loopback's callback; changed under the tables' lock and this one.
  std::mutex procsMutex;
  std::vector<std::shared_ptr<Proc>> procs;
  // Read and replaced under CoreAudioTaps::mutex_, not procsMutex, while the aggregate is in the
  // table. Null while no proc is started, and also for a started proc if the description lists no
  // tap.
  std::unique_ptr<BackendStream> loopback;
  double sampleTime = 0.0;  // touched only by the loopback's callbacks

  // Holds procsMutex throughout, so that a proc being stopped waits for a hand-over under way and
  // its queue is never used once the stop has returned.
  void deliver(DeliveryTracker& deliveries, const BackendFrames& frames, const BackendStreamFormat& format) {
    const std::lock_guard lock(procsMutex);
    std::shared_ptr<const InputBuffers> input;
    for (const auto& proc : procs) {
      if (!proc->started.load()) continue;
      // Copied at the first started proc and then shared read-only by the others, so a hand-over
      // that nobody listens to costs no copy.
      if (!input) input = copyInput(frames, format, sampleTime);
      deliveries.dispatch(*proc->queue, [proc, input] {
        // Checked again on the queue: a block queued before the proc was stopped but run
        // afterwards does nothing.
        if (!proc->started.load()) return;
        try {
          proc->block(&input->time, input->list.get(), &input->time, input->emptyOutput.get(), &input->time);
        } catch (...) {
          // A block that throws loses that hand-over only.
        }
      });
    }
    // Advances even when no proc was started, so time stamps count the frames of the stream and
    // not those delivered. Hand-overs of 512 frames are stamped 0, 512, 1024.
    sampleTime += frames.frames;
  }

  // With procsMutex held.
  bool anyStartedLocked() const {
    for (const auto& proc : procs) {
      if (proc->started.load()) return true;
    }
    return false;
  }
};
CoreAudioTaps::CoreAudioTaps(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

// Clears the flags first, so that blocks still queued fall through, then stops each loopback with
// procsMutex released: deliver takes that mutex, and a stop that waited for a running callback
// would otherwise deadlock.
CoreAudioTaps::~CoreAudioTaps() {
  const std::lock_guard lock(mutex_);
  for (auto& [id, aggregate] : aggregates_) {
    {
      const std::lock_guard procsLock(aggregate->procsMutex);
      for (const auto& proc : aggregate->procs) proc->started.store(false);
    }
    if (aggregate->loopback) aggregate->loopback->stop();
  }
}

bool CoreAudioTaps::isAvailable() const { return backend_->processTapAvailable(); }

OSStatus CoreAudioTaps::AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* outTapID) {
  // The fault plan is consulted before the arguments are looked at, so a planned status wins even
  // over null pointers. The other calls keep the same order.
  if (const auto status = backend_->faultPlan().checkStatus("AudioHardwareCreateProcessTap")) return status;
  if (description == nullptr || outTapID == nullptr) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  for (const auto& [id, tap] : taps_) {
    // One description can back only one live tap at a time; once that tap is destroyed its UUID
    // may be used again.
    if (tap->description.uuid() == description->uuid()) return kAudioHardwareIllegalOperationError;
  }
  // Taps and aggregates draw from the same counter, so an id is in at most one of the two tables.
  // The property reads rely on this to tell the kinds apart.
  const AudioObjectID id = nextObjectID_++;
  taps_.emplace(id, std::make_shared<Tap>(Tap{*description}));
  *outTapID = id;
  return noErr;
}

OSStatus CoreAudioTaps::AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioHardwareDestroyProcessTap", idText(tapID))) {
    return status;
  }
  const std::lock_guard lock(mutex_);
  // Only the tap table changes; an aggregate whose description lists the tap keeps its own copy of
  // that description.
  return taps_.erase(tapID) > 0 ? noErr : kAudioHardwareBadObjectError;
}

OSStatus CoreAudioTaps::AudioHardwareCreateAggregateDevice(const PropertyListDictionary& description,
                                                           AudioObjectID* outDeviceID) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioHardwareCreateAggregateDevice")) return status;
  if (outDeviceID == nullptr) return kAudioHardwareIllegalOperationError;
  const auto* uid = stringEntry(description, kAudioAggregateDeviceUIDKey);
  // An empty UID must be refused: getPropertyData takes an empty UID to mean that the object is a
  // tap.
  if (uid == nullptr || uid->empty()) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  for (const auto& [id, aggregate] : aggregates_) {
    if (aggregate->uid == *uid) return kAudioHardwareIllegalOperationError;
  }
  auto aggregate = std::make_shared<Aggregate>();
  aggregate->description = description;
  aggregate->uid = *uid;
  const AudioObjectID id = nextObjectID_++;
  aggregates_.emplace(id, std::move(aggregate));
  *outDeviceID = id;
  return noErr;
}

OSStatus CoreAudioTaps::AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioHardwareDestroyAggregateDevice", idText(deviceID))) {
    return status;
  }
  std::shared_ptr<Aggregate> aggregate;
  {
    const std::lock_guard lock(mutex_);
    const auto found = aggregates_.find(deviceID);
    if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
    // Taken out of the table under mutex_, so no later call can find it to add or start a proc,
    // while this reference keeps it alive until its loopback has stopped.
    aggregate = std::move(found->second);
    aggregates_.erase(found);
    // Waits for a hand-over under way; the next one finds an empty list of procs.
    const std::lock_guard procsLock(aggregate->procsMutex);
    for (const auto& proc : aggregate->procs) proc->started.store(false);
    aggregate->procs.clear();
  }
  if (aggregate->loopback) aggregate->loopback->stop();
  return noErr;
}

// The caller holds mutex_. The shared_ptr returned lets it go on using the aggregate after giving
// up the lock, even if the entry is erased meanwhile.
std::shared_ptr<CoreAudioTaps::Aggregate> CoreAudioTaps::aggregateLocked(AudioObjectID deviceID) const {
  const auto found = aggregates_.find(deviceID);
  return found == aggregates_.end() ? nullptr : found->second;
}

OSStatus CoreAudioTaps::AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID deviceID,
                                                           DispatchQueue* queue, AudioDeviceIOBlock block) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioDeviceCreateIOProcIDWithBlock", idText(deviceID))) {
    return status;
  }
  // The queue is kept as a plain pointer, so the caller must keep it alive for as long as the proc
  // may be started.
  if (outIOProcID == nullptr || queue == nullptr || !block) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  const auto aggregate = aggregateLocked(deviceID);
  if (!aggregate) return kAudioHardwareBadDeviceError;
  const AudioDeviceIOProcID id = nextProcID_++;
  // Appending may reallocate the vector that deliver walks on the backend's side, hence the second
  // lock.
  const std::lock_guard procsLock(aggregate->procsMutex);
  aggregate->procs.push_back(std::make_shared<Proc>(id, queue, std::move(block)));
  *outIOProcID = id;
  return noErr;
}

OSStatus CoreAudioTaps::AudioDeviceDestroyIOProcID(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioDeviceDestroyIOProcID", idText(deviceID))) {
    return status;
  }
  // The aggregate is kept until its idle loopback has stopped: its callback refers to it.
  std::shared_ptr<Aggregate> aggregate;
  std::unique_ptr<BackendStream> idle;
  {
    const std::lock_guard lock(mutex_);
    aggregate = aggregateLocked(deviceID);
    if (!aggregate) return kAudioHardwareBadDeviceError;
    const std::lock_guard procsLock(aggregate->procsMutex);
    auto& procs = aggregate->procs;
    const auto found = std::find_if(procs.begin(), procs.end(), [procID](const auto& p) { return p->id == procID; });
    if (found == procs.end()) return kAudioHardwareIllegalOperationError;
    (*found)->started.store(false);
    procs.erase(found);
    // Taking the pointer here leaves the aggregate without a loopback, so the next start opens a
    // new one. If another proc is still started, the stream stays and idle remains null.
    if (!aggregate->anyStartedLocked()) idle = std::move(aggregate->loopback);
  }
  if (idle) idle->stop();
  return noErr;
}

// Holds mutex_ from the lookup to the flag, so neither a stop nor a destroy can come between
// opening the loopback and marking the proc. Starting a proc that is already started succeeds and
// changes nothing.
OSStatus CoreAudioTaps::AudioDeviceStart(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioDeviceStart", idText(deviceID))) return status;
  const std::lock_guard lock(mutex_);
  const auto aggregate = aggregateLocked(deviceID);
  if (!aggregate) return kAudioHardwareBadDeviceError;
  std::shared_ptr<Proc> proc;
  {
    // Released before the loopback is started, since its callback may fire at once and needs this
    // mutex.
    const std::lock_guard procsLock(aggregate->procsMutex);
    for (const auto& candidate : aggregate->procs) {
      if (candidate->id == procID) proc = candidate;
    }
  }
  if (!proc) return kAudioHardwareIllegalOperationError;
  if (!aggregate->loopback) {
    if (const auto status = startDeliveryLocked(*aggregate)) return status;
  }
  // Set last, so a failed start leaves the proc stopped. Hand-overs that arrive before this point
  // skip the proc but still advance the sample time, so its first time stamp need not be 0.
  proc->started.store(true);
  return noErr;
}

// The caller holds mutex_ and has seen that there is no loopback yet. On failure
// aggregate.loopback stays null, so a later start tries again from the beginning.
OSStatus CoreAudioTaps::startDeliveryLocked(Aggregate& aggregate) {
  // Without a tap the aggregate device hears nothing the stand-in could give it.
  if (!listsTap(aggregate.description)) return noErr;
  const std::string uid = mainSubDeviceUID(aggregate.description);
  std::optional<BackendDevice> device;
  for (const auto& candidate : backend_->devices()) {
    // A device with the right UID but no output channels is passed over, as a loopback captures
    // what a device plays.
    if (candidate.uid == uid && candidate.outputChannels() > 0) device = candidate;
  }
  if (!device) return kAudioHardwareBadDeviceError;
  const BackendStreamFormat format{device->nominalSampleRate, Constants::tapChannelCount, false};
  BackendStreamCallbacks callbacks;
  // The loopback lives inside the aggregate and is stopped before the aggregate goes.
  callbacks.frames = [target = &aggregate, deliveries = &backend_->deliveries(), format](const BackendFrames& frames) {
    target->deliver(*deliveries, frames, format);
  };
  // Reset before the start: from then on only the loopback's callbacks touch it.
  aggregate.sampleTime = 0.0;
  std::error_code error;
  auto loopback = backend_->openStream(BackendStreamKind::loopback, device->id, format, std::move(callbacks), error);
  // Failure to open and failure to start give the same status; the details in the error code are
  // not passed on.
  if (!loopback || loopback->start()) return kAudioHardwareBadDeviceError;
  aggregate.loopback = std::move(loopback);
  return noErr;
}

// With two procs started, stopping the first only clears its flag; stopping the second also takes
// the loopback out and stops it. Stopping a proc that is not started still succeeds, but an
// unknown proc id is refused.
OSStatus CoreAudioTaps::AudioDeviceStop(AudioObjectID deviceID, AudioDeviceIOProcID procID) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioDeviceStop", idText(deviceID))) return status;
  std::shared_ptr<Aggregate> aggregate;
  std::unique_ptr<BackendStream> idle;
  {
    const std::lock_guard lock(mutex_);
    aggregate = aggregateLocked(deviceID);
    if (!aggregate) return kAudioHardwareBadDeviceError;
    const std::lock_guard procsLock(aggregate->procsMutex);
    bool found = false;
    for (const auto& proc : aggregate->procs) {
      if (proc->id != procID) continue;
      proc->started.store(false);
      found = true;
    }
    if (!found) return kAudioHardwareIllegalOperationError;
    if (!aggregate->anyStartedLocked()) idle = std::move(aggregate->loopback);
  }
  // Runs outside both locks, with the local aggregate reference keeping the callback's target
  // alive until the stream has stopped.
  if (idle) idle->stop();
  return noErr;
}

// Looks up the default output device on each call, so the reported rate follows a change of
// default; the fallback rate applies when the lookup finds no device.
AudioStreamBasicDescription CoreAudioTaps::tapFormat() const {
  double rate = Constants::fallbackSampleRate;
  if (const auto output = backend_->device(backend_->defaultOutputDevice())) rate = output->nominalSampleRate;
  return makeLinearPCMDescription(PCMSampleType::float32, rate, Constants::tapChannelCount, false);
}

bool CoreAudioTaps::hasObject(AudioObjectID objectID) const {
  const std::lock_guard lock(mutex_);
  return taps_.contains(objectID) || aggregates_.contains(objectID);
}

OSStatus CoreAudioTaps::getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                            std::uint32_t* outDataSize) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioObjectGetPropertyDataSize", idText(objectID))) {
    return status;
  }
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const std::lock_guard lock(mutex_);
  const bool isTap = taps_.contains(objectID);
  // Checks run from object to address to selector, so an unknown object is reported as such
  // whatever the address holds.
  if (!isTap && !aggregates_.contains(objectID)) return kAudioHardwareBadObjectError;
  if (!isGlobalMainAddress(*address)) return kAudioHardwareUnknownPropertyError;
  if (isTap && address->mSelector == kAudioTapPropertyFormat) {
    *outDataSize = sizeof(AudioStreamBasicDescription);
    return noErr;
  }
  if (!isTap && address->mSelector == kAudioDevicePropertyDeviceUID) {
    *outDataSize = sizeof(CFStringRef);
    return noErr;
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus CoreAudioTaps::getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                        std::uint32_t* ioDataSize, void* outData) {
  if (const auto status = backend_->faultPlan().checkStatus("AudioObjectGetPropertyData", idText(objectID))) {
    return status;
  }
  if (address == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  std::string uid;
  {
    const std::lock_guard lock(mutex_);
    const bool isTap = taps_.contains(objectID);
    const auto aggregate = aggregateLocked(objectID);
    if (!isTap && !aggregate) return kAudioHardwareBadObjectError;
    if (!isGlobalMainAddress(*address)) return kAudioHardwareUnknownPropertyError;
    if (isTap && address->mSelector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
    if (!isTap && address->mSelector != kAudioDevicePropertyDeviceUID) return kAudioHardwareUnknownPropertyError;
    // Copied out so that the lock is free before the backend is asked for the tap format or the
    // string is created. For a tap it stays empty, which selects the branch below.
    if (aggregate) uid = aggregate->uid;
  }
  if (uid.empty()) {
    if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
    const auto format = tapFormat();
    std::memcpy(outData, &format, sizeof format);
    *ioDataSize = sizeof format;
    return noErr;
  }
  // Checked before the string is created: a read that failed after that would leave a reference
  // nobody releases.
  if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  const CFStringRef string = CFStringCreate(uid);
  // Writes the pointer, not the text. The single reference from CFStringCreate passes to the
  // caller with it.
  std::memcpy(outData, &string, sizeof string);
  *ioDataSize = sizeof string;
  return noErr;
}

std::size_t CoreAudioTaps::liveTapCount() const {
  const std::lock_guard lock(mutex_);
  return taps_.size();
}

std::size_t CoreAudioTaps::liveAggregateDeviceCount() const {
  const std::lock_guard lock(mutex_);
  return aggregates_.size();
}

// Counts registered procs, started or not.
std::size_t CoreAudioTaps::liveIOProcCount() const {
  const std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [id, aggregate] : aggregates_) {
    const std::lock_guard procsLock(aggregate->procsMutex);
    count += aggregate->procs.size();
  }
  return count;
}

// Returns a copy, so the caller may read it after the device is destroyed. A tap's id gives
// nullopt like an unknown one.
std::optional<PropertyListDictionary> CoreAudioTaps::aggregateDeviceDescription(AudioObjectID deviceID) const {
  const std::lock_guard lock(mutex_);
  const auto aggregate = aggregateLocked(deviceID);
  if (!aggregate) return std::nullopt;
  return aggregate->description;
}

std::optional<CATapDescription> CoreAudioTaps::tapDescription(AudioObjectID tapID) const {
  const std::lock_guard lock(mutex_);
  const auto found = taps_.find(tapID);
  if (found == taps_.end()) return std::nullopt;
  return found->second->description;
}

}  // namespace platform
