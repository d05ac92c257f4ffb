/*
 * Plays an audio system for tests, with its state in a Registry that the backend and its streams
 * share. Setters script that state, and openStream() checks it before making a Stream, which adds
 * itself to the registry and stays silent until start(). deliver() then walks the registered
 * streams and runs the matching callbacks on the calling thread, while permission answers arrive
 * on threads joined by the backend. One mutex guards the scripted state and another the stream
 * list, so a frames callback may query devices but must not open or destroy a stream.
 */
#include "SystemAudio/FakeAudioBackend.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tovra::testing {

using platform::BackendDeviceID;
using platform::BackendPermission;
using platform::BackendPermissionState;
using platform::BackendStreamKind;

struct FakeAudioBackend::Registry {
  // Guards everything here except `streams`. It is not recursive, so a method holding it must not
  // call another one that locks it.
  mutable std::mutex mutex;
  std::vector<platform::BackendDevice> devices;
  BackendDeviceID defaultOutput = Constants::speakersID;
  std::map<BackendPermission, BackendPermissionState> permissions{
      {BackendPermission::microphone, BackendPermissionState::granted},
      {BackendPermission::screenCapture, BackendPermissionState::granted},
  };
  bool answer = true;
  bool answerRemembered = true;
  std::vector<platform::BackendDisplay> displays{{1, 1920, 1080}};
  std::vector<platform::BackendApplication> applications;
  bool processTapAvailable = true;
  bool openFails = false;
  // Guards `streams`; held for a whole delivery walk, so a stream cannot go while it is handed frames.
  mutable std::mutex streamsMutex;
  // Not owning: each Stream adds itself when constructed and erases itself when destroyed.
  std::vector<Stream*> streams;
  std::vector<platform::BackendStreamFormat> openedFormats;
  std::size_t permissionQueries = 0;
};

// One opened stream. Its callback lock is held while a callback runs, which makes stop() the
// barrier the interface promises; a stop from inside a callback only marks the stream.
class FakeAudioBackend::Stream final : public platform::BackendStream {
 public:
  Stream(std::shared_ptr<Registry> registry, BackendStreamKind kind, BackendDeviceID device,
         platform::BackendStreamFormat format, platform::BackendStreamCallbacks callbacks)
      : registry_(std::move(registry)), kind_(kind), device_(device), format_(format),
        callbacks_(std::move(callbacks)) {
    // Registration comes after all members are set, so a delivery walk that finds the stream sees
    // it complete and not yet running.
    const std::lock_guard lock(registry_->streamsMutex);
    registry_->streams.push_back(this);
  }

  ~Stream() override {
    // Stopping first waits for a callback running on another thread; the list lock then waits for
    // a delivery walk to end before the pointer goes.
    stop();
    const std::lock_guard lock(registry_->streamsMutex);
    std::erase(registry_->streams, this);
  }

  const platform::BackendStreamFormat& format() const noexcept override { return format_; }
  BackendDeviceID device() const noexcept override { return device_; }

  std::error_code start() override {
    // Leaves position_ alone, so a stream stopped after 480 frames and started again goes on with
    // k = 480.
    running_ = true;
    return {};
  }

  void stop() override {
    // The callback's own thread already holds callbackMutex_, so locking it again would deadlock.
    // Any other thread takes the lock below and returns only after the callback has.
    if (insideCallback_ == this) {
      running_ = false;
      return;
    }
    const std::lock_guard lock(callbackMutex_);
    running_ = false;
  }

  bool isRunning() const noexcept override { return running_.load(); }

  BackendStreamKind kind() const noexcept { return kind_; }

  void deliver(std::uint32_t frames) {
    const std::lock_guard lock(callbackMutex_);
    // Checked under the lock, because a stop() may have come between the caller's isRunning() test
    // and this point. Frames refused here do not advance position_.
    if (!running_ || !callbacks_.frames) return;
    const std::size_t channels = format_.channels;
    // Interleaved audio uses one plane of frames * channels samples, planar audio one plane of
    // `frames` samples per channel.
    std::vector<std::vector<float>> planes;
    if (format_.interleaved) {
      planes.emplace_back(std::size_t{frames} * channels);
    } else {
      planes.assign(channels, std::vector<float>(frames));
    }
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      const auto k = static_cast<float>(position_ + frame);
      for (std::size_t channel = 0; channel < channels; ++channel) {
        // With two channels and three frames from position 0, the interleaved plane holds 0, -1,
        // 1, -2, 2, -3; planar gives 0, 1, 2 and -1, -2, -3. The next delivery starts at k = 3.
        // Channels above 1 repeat channel 1. A float is exact for whole numbers up to 16,777,216,
        // so beyond that neighbouring frames can look alike.
        const float value = channel == 0 ? k : -(k + 1.0F);
        if (format_.interleaved) {
          planes[0][frame * channels + channel] = value;
        } else {
          planes[channel][frame] = value;
        }
      }
    }
    position_ += frames;
    // These point into `planes`, which dies with this call, so the callback must copy any samples
    // it wants to keep.
    std::vector<const float*> pointers;
    for (const auto& plane : planes) pointers.push_back(plane.data());
    platform::BackendFrames handOver{pointers, frames, 0};
    insideCallback_ = this;
    callbacks_.frames(handOver);
    insideCallback_ = nullptr;
  }

  void fail() {
    const std::lock_guard lock(callbackMutex_);
    if (!running_) return;
    // Cleared before the callback, so isRunning() is already false inside it and a second fail()
    // does nothing unless the stream is started again.
    running_ = false;
    if (callbacks_.failure) callbacks_.failure({platform::BackendFailure::Kind::deviceLost, "The device went away"});
  }

 private:
  // Per thread, so only a stop() made on the thread running the frames callback takes the
  // shortcut; others see null and wait.
  static thread_local const Stream* insideCallback_;

  // Shared ownership keeps the list and its mutex alive for the destructor, even when the stream
  // outlives the backend.
  std::shared_ptr<Registry> registry_;
  const BackendStreamKind kind_;
  const BackendDeviceID device_;
  const platform::BackendStreamFormat format_;
  const platform::BackendStreamCallbacks callbacks_;
  std::mutex callbackMutex_;
  std::atomic<bool> running_{false};
  std::uint64_t position_ = 0;
};

thread_local const FakeAudioBackend::Stream* FakeAudioBackend::Stream::insideCallback_ = nullptr;

FakeAudioBackend::FakeAudioBackend() : registry_(std::make_shared<Registry>()) {
  // Only the device list is built here; displays, permissions and flags start from the Registry's
  // initialisers. The microphone keeps BackendDevice's default sample rate.
  platform::BackendDevice microphone;
  microphone.id = Constants::microphoneID;
  microphone.uid = "mic-1";
  microphone.name = "Built-in Microphone";
  microphone.inputStreams = {1};
  microphone.isCaptureDevice = true;
  platform::BackendDevice speakers;
  speakers.id = Constants::speakersID;
  speakers.uid = Constants::speakersUID;
  speakers.name = "Speakers";
  speakers.outputStreams = {2};
  speakers.nominalSampleRate = Constants::speakersRate;
  registry_->devices = {microphone, speakers};
}

FakeAudioBackend::~FakeAudioBackend() { joinAnswerThreads(); }

void FakeAudioBackend::joinAnswerThreads() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(answerThreadsMutex_);
    // Swapping the list out lets the joins run unlocked, so a completion can itself call
    // requestPermission() without deadlock. A thread added after the swap is left for the next
    // call. A completion must not call this, since a thread cannot join itself.
    threads.swap(answerThreads_);
  }
  for (auto& thread : threads) thread.join();
}

void FakeAudioBackend::setDefaultOutputDevice(BackendDeviceID id) {
  const std::lock_guard lock(registry_->mutex);
  // The id is not checked against the device list, so a test can name a default that device() does
  // not find.
  registry_->defaultOutput = id;
}

void FakeAudioBackend::setPermission(BackendPermission permission, BackendPermissionState state) {
  const std::lock_guard lock(registry_->mutex);
  registry_->permissions[permission] = state;
}

void FakeAudioBackend::setPermissionAnswer(bool granted, bool remembered) {
  const std::lock_guard lock(registry_->mutex);
  registry_->answer = granted;
  registry_->answerRemembered = remembered;
}

void FakeAudioBackend::setDisplays(std::vector<platform::BackendDisplay> displays) {
  const std::lock_guard lock(registry_->mutex);
  registry_->displays = std::move(displays);
}

void FakeAudioBackend::setApplications(std::vector<platform::BackendApplication> applications) {
  const std::lock_guard lock(registry_->mutex);
  registry_->applications = std::move(applications);
}

void FakeAudioBackend::setProcessTapAvailable(bool available) {
  const std::lock_guard lock(registry_->mutex);
  registry_->processTapAvailable = available;
}

void FakeAudioBackend::setOpenFails(bool fails) {
  const std::lock_guard lock(registry_->mutex);
  registry_->openFails = fails;
}

std::size_t FakeAudioBackend::deliver(BackendStreamKind kind, BackendDeviceID device, std::uint32_t frames) {
  // Held across the callbacks, so constructing or destroying any stream on another thread waits
  // until the walk is over.
  const std::lock_guard lock(registry_->streamsMutex);
  std::size_t reached = 0;
  for (auto* stream : registry_->streams) {
    if (stream->kind() != kind || stream->device() != device || !stream->isRunning()) continue;
    stream->deliver(frames);
    ++reached;
  }
  return reached;
}

void FakeAudioBackend::failStreams(BackendDeviceID device) {
  const std::lock_guard lock(registry_->streamsMutex);
  for (auto* stream : registry_->streams) {
    if (stream->device() == device) stream->fail();
  }
}

std::size_t FakeAudioBackend::runningStreamCount(BackendStreamKind kind) const {
  const std::lock_guard lock(registry_->streamsMutex);
  return static_cast<std::size_t>(std::count_if(registry_->streams.begin(), registry_->streams.end(),
                                                [kind](const Stream* s) { return s->kind() == kind && s->isRunning(); }));
}

std::vector<platform::BackendStreamFormat> FakeAudioBackend::openedFormats() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->openedFormats;
}

std::size_t FakeAudioBackend::permissionStateQueries() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->permissionQueries;
}

std::vector<platform::BackendDevice> FakeAudioBackend::devices() const {
  const std::lock_guard lock(registry_->mutex);
  // Returned as a copy made under the lock, so the caller can read it without one.
  return registry_->devices;
}

std::optional<platform::BackendDevice> FakeAudioBackend::device(BackendDeviceID id) const {
  const std::lock_guard lock(registry_->mutex);
  for (const auto& candidate : registry_->devices) {
    if (candidate.id == id) return candidate;
  }
  return std::nullopt;
}

BackendDeviceID FakeAudioBackend::defaultOutputDevice() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->defaultOutput;
}

platform::AnyCancellable FakeAudioBackend::observeDevices(std::function<void(const platform::BackendDeviceChange&)>) {
  // The observer is dropped uncalled, and cancelling the returned token has no effect.
  return platform::AnyCancellable([] {});  // the devices never change here
}

std::unique_ptr<platform::BackendStream> FakeAudioBackend::openStream(BackendStreamKind kind, BackendDeviceID device,
                                                                      const platform::BackendStreamFormat& wanted,
                                                                      platform::BackendStreamCallbacks callbacks,
                                                                      std::error_code& error) {
  // Looked up before the lock below, because device() takes the same mutex. The result is judged
  // only after openFails, so a scripted failure wins even for an unknown id.
  const auto found = this->device(device);
  {
    const std::lock_guard lock(registry_->mutex);
    if (registry_->openFails) {
      error = platform::BackendError::streamFailed;
      return nullptr;
    }
  }
  if (!found) {
    error = platform::BackendError::unknownDevice;
    return nullptr;
  }
  // Loopback records what a device plays and so needs output channels; any other kind needs input
  // channels.
  const bool hasDirection = kind == BackendStreamKind::loopback ? found->outputChannels() > 0 : found->inputChannels() > 0;
  if (!hasDirection) {
    error = platform::BackendError::noSuchDirection;
    return nullptr;
  }
  // The format is not compared with the device's own: 48,000 Hz on the 44,100 Hz speakers is
  // accepted.
  if (wanted.channels == 0 || wanted.sampleRate <= 0.0) {
    error = platform::BackendError::unsupportedFormat;
    return nullptr;
  }
  {
    const std::lock_guard lock(registry_->mutex);
    // Reached only when every check has passed, so refused opens leave no entry.
    registry_->openedFormats.push_back(wanted);
  }
  // Clears whatever the caller's variable held, so an old error is not taken for a failure of this
  // open.
  error.clear();
  return std::make_unique<Stream>(registry_, kind, device, wanted, std::move(callbacks));
}

BackendPermissionState FakeAudioBackend::permissionState(BackendPermission permission) const {
  const std::lock_guard lock(registry_->mutex);
  // Counts direct queries only; requestPermission() reads the map itself and leaves the count
  // alone.
  ++registry_->permissionQueries;
  // Throws std::out_of_range for a permission with no entry; setPermission() can add one.
  return registry_->permissions.at(permission);
}

void FakeAudioBackend::requestPermission(BackendPermission permission, std::function<void(bool granted)> completion) {
  bool granted = false;
  {
    const std::lock_guard lock(registry_->mutex);
    auto& state = registry_->permissions.at(permission);
    // Only an undecided permission consults the script. With answer true and not remembered, the
    // completion gets true but the state stays undecided, so the next request asks again. A
    // remembered false becomes denied, and later requests get false whatever the script then says.
    if (state == BackendPermissionState::undecided) {
      granted = registry_->answer;
      if (registry_->answerRemembered) state = granted ? BackendPermissionState::granted : BackendPermissionState::denied;
    } else {
      granted = state == BackendPermissionState::granted;
    }
  }
  // Later, on a thread of the backend's own.
  const std::lock_guard lock(answerThreadsMutex_);
  // The answer is fixed before the thread starts, so a later setPermission() does not alter it.
  // The completion must not be empty, as calling it would throw on that thread and end the
  // process.
  answerThreads_.emplace_back([granted, completion = std::move(completion)] { completion(granted); });
}

std::vector<platform::BackendDisplay> FakeAudioBackend::displays() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->displays;
}

std::vector<platform::BackendApplication> FakeAudioBackend::runningApplications() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->applications;
}

bool FakeAudioBackend::processTapAvailable() const {
  const std::lock_guard lock(registry_->mutex);
  // Only reported: openStream() does not look at this flag.
  return registry_->processTapAvailable;
}

}  // namespace tovra::testing
