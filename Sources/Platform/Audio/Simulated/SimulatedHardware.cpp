/*
 * Models a set of audio devices, the streams opened on them and the clock that produces their
 * frames. deliver advances a device's frame count, renders its signal and hands the samples to its
 * running streams; runRealTimeClock does this once a period through deliverToRunningStreams.
 * mutex_ guards the devices, defaults, streams and observers, and is released before frames,
 * failures or device changes are handed out. changeMutex_ is taken before it and held through the
 * announcement, so changes are announced in the order they were made.
 */
#include "Platform/Audio/Simulated/SimulatedHardware.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Audio/Simulated/SimulatedStream.hpp"

namespace platform {

namespace {

// steady_clock never goes backwards, so a host time taken later is never smaller than an earlier
// one.
std::uint64_t monotonicNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Stands for "no default left" in a default-changed announcement.
BackendDevice noDevice() { return BackendDevice{}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Devices

BackendDevice SimulatedHardware::describe(const Device& device) {
  BackendDevice described;
  described.id = device.id;
  described.uid = device.spec.uid;
  described.name = device.spec.name;
  described.inputStreams = device.spec.inputStreams;
  described.outputStreams = device.spec.outputStreams;
  described.nominalSampleRate = static_cast<double>(device.spec.sampleRate);
  // An output-only device and one hidden from the capture layer are still described, but without
  // this flag.
  described.isCaptureDevice = device.spec.inputChannels() > 0 && device.spec.knownToAVFoundation;
  return described;
}

// The caller must hold mutex_. The pointer leads into the vector, so it must not be used after the
// list changes or the mutex is released.
const SimulatedHardware::Device* SimulatedHardware::findLocked(std::string_view uid) const {
  const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.spec.uid == uid; });
  return found == devices_.end() ? nullptr : &*found;
}

SimulatedHardware::Device* SimulatedHardware::findLocked(std::string_view uid) {
  // as_const selects the const overload; without it this method would call itself. Casting const
  // away is allowed because the object is not const here.
  return const_cast<Device*>(std::as_const(*this).findLocked(uid));
}

const SimulatedHardware::Device* SimulatedHardware::findLocked(BackendDeviceID id) const {
  const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
  return found == devices_.end() ? nullptr : &*found;
}

// With no defaults set, a device with inputs {1} and outputs {2} yields three changes: added,
// defaultInputChanged, defaultOutputChanged. A second such device yields added alone.
BackendDeviceID SimulatedHardware::connectDevice(SimulatedDeviceSpec spec) {
  const std::lock_guard order(changeMutex_);
  std::vector<BackendDeviceChange> changes;
  BackendDeviceID id = noBackendDevice;
  {
    const std::lock_guard lock(mutex_);
    if (findLocked(spec.uid) != nullptr) return noBackendDevice;  // one device per UID
    // Ids stay below the range the stand-ins number their own objects in.
    if (nextDeviceID_ >= CoreAudioHardware::Constants::firstMadeObjectID) return noBackendDevice;
    // Ids count up and are not handed out again, so a device plugged in anew under its old UID
    // gets a new id, and streams opened on the earlier one do not match it.
    id = nextDeviceID_++;
    Device device{id, std::move(spec), 0};
    // Described now, while the local device still holds its spec; the push_back at the end moves
    // it away.
    changes.push_back({BackendDeviceChange::Kind::added, describe(device)});
    // Like the platform, the first device of a direction becomes its default.
    if (defaultInput_ == noBackendDevice && device.spec.inputChannels() > 0) {
      defaultInput_ = id;
      changes.push_back({BackendDeviceChange::Kind::defaultInputChanged, describe(device)});
    }
    if (defaultOutput_ == noBackendDevice && device.spec.outputChannels() > 0) {
      defaultOutput_ = id;
      changes.push_back({BackendDeviceChange::Kind::defaultOutputChanged, describe(device)});
    }
    devices_.push_back(std::move(device));
  }
  announce(changes);
  return id;
}

bool SimulatedHardware::disconnectDevice(std::string_view uid) {
  const std::lock_guard order(changeMutex_);
  std::vector<BackendDeviceChange> changes;
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.spec.uid == uid; });
    if (found == devices_.end()) return false;
    // The description and the id are taken before the erase, which invalidates the iterator.
    changes.push_back({BackendDeviceChange::Kind::removed, describe(*found)});
    const BackendDeviceID id = found->id;
    devices_.erase(found);
    // The platform moves a default that went away to the first remaining device of that direction.
    const auto firstWith = [&](auto channels) -> const Device* {
      const auto next = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return channels(d) > 0; });
      return next == devices_.end() ? nullptr : &*next;
    };
    if (defaultInput_ == id) {
      const auto* next = firstWith([](const Device& d) { return d.spec.inputChannels(); });
      defaultInput_ = next != nullptr ? next->id : noBackendDevice;
      changes.push_back({BackendDeviceChange::Kind::defaultInputChanged, next ? describe(*next) : noDevice()});
    }
    if (defaultOutput_ == id) {
      const auto* next = firstWith([](const Device& d) { return d.spec.outputChannels(); });
      defaultOutput_ = next != nullptr ? next->id : noBackendDevice;
      changes.push_back({BackendDeviceChange::Kind::defaultOutputChanged, next ? describe(*next) : noDevice()});
    }
  }
  // A stream on the device keeps running and gets nothing more, as hardware that is gone sends none.
  announce(changes);
  return true;
}

void SimulatedHardware::announce(const std::vector<BackendDeviceChange>& changes) {
  std::vector<std::shared_ptr<Observer>> observers;
  {
    const std::lock_guard lock(mutex_);
    // Working from a copy lets the observers run without mutex_, so they can call look-ups such as
    // devices(). The caller still holds changeMutex_, so an observer must not connect or
    // disconnect a device from within its function.
    observers = observers_;
  }
  for (const auto& change : changes) {
    for (const auto& observer : observers) {
      // Held during the call, so a cancellation from another thread waits for a running call to
      // end, and no further call begins once it has returned.
      const std::lock_guard running(observer->mutex);
      if (observer->active) observer->function(change);
    }
  }
}

AnyCancellable SimulatedHardware::observeDevices(std::function<void(const BackendDeviceChange&)> function) {
  auto observer = std::make_shared<Observer>();
  observer->function = std::move(function);
  {
    const std::lock_guard lock(mutex_);
    observers_.push_back(observer);
  }
  // The weak pointer lets the token outlive the hardware. The observer is switched off before it
  // leaves the list, because announce may be going through a copy that still contains it.
  return AnyCancellable([weak = weak_from_this(), observer] {
    {
      const std::lock_guard running(observer->mutex);
      observer->active = false;
    }
    if (const auto self = weak.lock()) {
      const std::lock_guard lock(self->mutex_);
      std::erase(self->observers_, observer);
    }
  });
}

std::vector<BackendDevice> SimulatedHardware::devices() const {
  const std::lock_guard lock(mutex_);
  std::vector<BackendDevice> described;
  described.reserve(devices_.size());
  for (const auto& device : devices_) described.push_back(describe(device));
  return described;
}

std::optional<BackendDevice> SimulatedHardware::device(BackendDeviceID id) const {
  const std::lock_guard lock(mutex_);
  const auto* found = findLocked(id);
  if (found == nullptr) return std::nullopt;
  return describe(*found);
}

std::optional<BackendDeviceID> SimulatedHardware::deviceID(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  const auto* found = findLocked(uid);
  if (found == nullptr) return std::nullopt;
  return found->id;
}

// The id is stored unchecked, so it may name no listed device. Observers are not told, in contrast
// to the default changes made by connecting and disconnecting.
void SimulatedHardware::setDefaultInputDevice(BackendDeviceID id) {
  const std::lock_guard lock(mutex_);
  defaultInput_ = id;
}

void SimulatedHardware::setDefaultOutputDevice(BackendDeviceID id) {
  const std::lock_guard lock(mutex_);
  defaultOutput_ = id;
}

BackendDeviceID SimulatedHardware::defaultInputDevice() const {
  const std::lock_guard lock(mutex_);
  return defaultInput_;
}

BackendDeviceID SimulatedHardware::defaultOutputDevice() const {
  const std::lock_guard lock(mutex_);
  return defaultOutput_;
}

bool SimulatedHardware::setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal) {
  const std::lock_guard lock(mutex_);
  auto* device = findLocked(uid);
  if (device == nullptr) return false;
  // A deliver that is past its look-up keeps its own reference and finishes with the former
  // signal. The frame count carries on without a reset.
  device->spec.signal = std::move(signal);
  return true;
}

bool SimulatedHardware::setKnownToAVFoundation(std::string_view uid, bool known) {
  const std::lock_guard lock(mutex_);
  auto* device = findLocked(uid);
  if (device == nullptr) return false;
  device->spec.knownToAVFoundation = known;
  return true;
}

std::uint64_t SimulatedHardware::framesProduced(std::string_view uid) const {
  const std::lock_guard lock(mutex_);
  const auto* device = findLocked(uid);
  return device == nullptr ? 0 : device->framesProduced;
}

// ---------------------------------------------------------------------------------------------
// Streams

std::unique_ptr<BackendStream> SimulatedHardware::openStream(BackendStreamKind kind, BackendDeviceID id,
                                                             const BackendStreamFormat& wanted,
                                                             BackendStreamCallbacks callbacks, std::error_code& error) {
  // The negated comparison also refuses NaN, for which >= is false.
  if (wanted.channels == 0 || !(wanted.sampleRate >= 1.0)) {
    error = BackendError::unsupportedFormat;
    return nullptr;
  }
  const std::lock_guard lock(mutex_);
  const auto* device = findLocked(id);
  if (device == nullptr) {
    error = BackendError::unknownDevice;
    return nullptr;
  }
  const std::uint32_t channels =
      kind == BackendStreamKind::input ? device->spec.inputChannels() : device->spec.outputChannels();
  // Zero channels in total means that the device lacks the wanted direction.
  if (channels == 0) {
    error = BackendError::noSuchDirection;
    return nullptr;
  }
  // The weak pointer keeps a stream from prolonging the hardware's life; it is empty unless a
  // shared_ptr owns the hardware. The running callback takes mutex_, so it must not be called
  // while this method holds it.
  auto core = std::make_shared<SimulatedStreamCore>(
      kind, id, device->spec.sampleRate, channels, wanted, std::move(callbacks),
      [weak = weak_from_this()](bool running) {
        if (const auto self = weak.lock()) self->streamRunningChanged(running);
      });
  // The list does not own its streams, so destroyed ones leave expired entries, which are cleared
  // at the next opening.
  std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
  streams_.push_back(core);
  error.clear();
  return std::make_unique<SimulatedStream>(std::move(core));
}

void SimulatedHardware::streamRunningChanged(bool running) {
  {
    const std::lock_guard lock(mutex_);
    // This count is what the real-time clock waits on. A stop without a matching start leaves it
    // at zero.
    if (running) {
      ++runningStreams_;
    } else if (runningStreams_ > 0) {
      --runningStreams_;
    }
  }
  clockWakeUp_.notify_all();
}

std::vector<std::shared_ptr<SimulatedStreamCore>> SimulatedHardware::streamsLocked(BackendDeviceID id) {
  std::vector<std::shared_ptr<SimulatedStreamCore>> found;
  for (const auto& weak : streams_) {
    auto stream = weak.lock();
    // Strong references are returned, so the streams outlive the release of mutex_ even if their
    // owners drop them meanwhile.
    if (stream && stream->device() == id && stream->isRunning()) found.push_back(std::move(stream));
  }
  return found;
}

std::size_t SimulatedHardware::failStreams(std::string_view uid, const BackendFailure& failure) {
  std::vector<std::shared_ptr<SimulatedStreamCore>> streams;
  {
    const std::lock_guard lock(mutex_);
    const auto* device = findLocked(uid);
    if (device == nullptr) return 0;
    streams = streamsLocked(device->id);
  }
  // Called without mutex_, since a stream's running callback takes it.
  for (const auto& stream : streams) stream->fail(failure);
  return streams.size();
}

// ---------------------------------------------------------------------------------------------
// Delivery

bool SimulatedHardware::deliver(std::string_view uid, std::size_t frames) {
  std::vector<std::shared_ptr<SimulatedStreamCore>> streams;
  std::shared_ptr<const SignalGenerator> signal;
  std::uint64_t firstFrame = 0;
  std::uint32_t inputChannels = 0;
  std::uint32_t outputChannels = 0;
  std::uint32_t rate = 0;
  {
    const std::lock_guard lock(mutex_);
    auto* device = findLocked(uid);
    if (device == nullptr) return false;
    // The hardware's clock runs whether or not anyone listens.
    firstFrame = device->framesProduced;
    // Read and advanced under one lock, so overlapping calls get adjoining ranges: from a count of
    // 480, two calls for 480 frames start at 480 and 960 and leave 1440.
    device->framesProduced += frames;
    signal = device->spec.signal;
    inputChannels = device->spec.inputChannels();
    outputChannels = device->spec.outputChannels();
    rate = device->spec.sampleRate;
    streams = streamsLocked(device->id);
  }
  if (streams.empty() || frames == 0) return true;
  // Taken once, so the streams served by this call share one host time.
  const std::uint64_t hostTime = monotonicNanoseconds();
  // Rendered once per direction that has a listener.
  std::vector<float> input;
  std::vector<float> output;
  const auto rendered = [&](std::vector<float>& samples, std::uint32_t channels) -> std::span<const float> {
    // Empty means not yet rendered. That holds because frames is not zero here and openStream
    // refuses a direction without channels.
    if (samples.empty()) {
      // Zeros first, so a null signal gives silence. For 480 frames of 2 channels this makes 960
      // samples.
      samples.assign(frames * channels, 0.0F);
      if (signal) signal->render(firstFrame, static_cast<double>(rate), channels, samples);
    }
    return samples;
  };
  for (const auto& stream : streams) {
    if (stream->kind() == BackendStreamKind::input) {
      stream->deliver(rendered(input, inputChannels), hostTime);
    } else {
      stream->deliver(rendered(output, outputChannels), hostTime);
    }
  }
  return true;
}

std::size_t SimulatedHardware::deliverToRunningStreams(std::chrono::nanoseconds duration) {
  // UIDs are collected first because deliver takes mutex_ itself, and pointers to devices would
  // not survive its release.
  std::set<std::string, std::less<>> inUse;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
      if (!streamsLocked(device.id).empty()) inUse.insert(device.spec.uid);
    }
  }
  std::size_t delivered = 0;
  for (const auto& uid : inUse) {
    std::uint32_t rate = 0;
    {
      const std::lock_guard lock(mutex_);
      const auto* device = findLocked(uid);
      // The device may have been unplugged since the UIDs were collected.
      if (device == nullptr) continue;
      rate = device->spec.sampleRate;
    }
    // The cast drops any fraction: 10 ms at 48000 Hz gives 480 frames, and 1 ms at 44100 Hz gives
    // 44 from 44.1. The duration must not be negative, as the result is unsigned.
    const auto frames = static_cast<std::size_t>(static_cast<long double>(rate) *
                                                 static_cast<long double>(duration.count()) / 1e9L);
    if (deliver(uid, frames)) ++delivered;
  }
  return delivered;
}

void SimulatedHardware::runRealTimeClock(std::stop_token stop, std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  // Far behind (a stalled machine, a debugger): start counting afresh instead of bursting.
  const auto maximumLateness = period * Constants::maximumLatePeriods;
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // No ticks pass while no stream runs. The wait returns its condition's value, so false means
    // that a stop was requested with no stream running.
    if (!clockWakeUp_.wait(lock, stop, [&] { return runningStreams_ > 0; })) break;
    auto epoch = Clock::now();
    std::uint64_t tick = 0;
    while (!stop.stop_requested() && runningStreams_ > 0) {
      // Counted from the epoch and not from the last wake-up, so small delays do not add up: with
      // a 10 ms period the third deadline is epoch + 30 ms, even if the second tick ran late.
      const auto deadline = epoch + period * static_cast<std::int64_t>(++tick);
      // Wakes only for a stop; start and stop of streams are seen at the next deadline.
      if (clockWakeUp_.wait_until(lock, stop, deadline, [] { return false; })) break;
      // With a condition that is always false, the wait returns false for a stop as well as for a
      // timeout, so this check is what ends the loop.
      if (stop.stop_requested()) break;
      // deliverToRunningStreams locks mutex_ itself, so it must be free here.
      lock.unlock();
      deliverToRunningStreams(period);
      // Within the limit, missed deadlines are made up, as waits for a past time return at once.
      // Beyond it, the new epoch drops them and the next tick comes one period from now.
      if (Clock::now() - deadline > maximumLateness) {
        epoch = Clock::now();
        tick = 0;
      }
      lock.lock();
    }
  }
}

}  // namespace platform
