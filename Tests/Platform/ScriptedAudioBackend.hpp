/*
 * Lets a test play the audio hardware. openStream() makes a Core that the returned ScriptedStream
 * owns and the backend remembers weakly; the test fetches it with streams() and drives the owner's
 * callbacks through push() and fail(). The running flag decides whether a push delivers, and the
 * handOver mutex together with callbackThread lets the stop() that ends a running stream wait for
 * a push without blocking inside one. A device has to be added before a stream can be opened on
 * it.
 */
#pragma once

// A tiny audio backend for the tests of the shared stand-ins: devices and defaults as a test sets
// them, and streams that deliver only when the test pushes frames (from a thread of its choosing)
// or fails them. Its streams keep the barrier of the contract: stop() waits for a hand-over in
// flight, and returns at once from inside one.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"

namespace platform::testing {

class ScriptedStream final : public BackendStream {
 public:
  // Kept apart from the stream so that a test holding it can still read the counters after the
  // owner has destroyed the stream.
  struct Core {
    BackendStreamKind kind;
    BackendDeviceID device;
    BackendStreamFormat format;
    BackendStreamCallbacks callbacks;
    std::mutex handOver;  // held during a callback
    std::atomic<bool> running{false};
    // Holds the default id between callbacks, which equals no running thread's id, so a stop()
    // from outside goes on to the barrier.
    std::atomic<std::thread::id> callbackThread{};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    // Hands `frames` interleaved frames to the frames callback; false when not running.
    bool push(const std::vector<float>& samples) {
      // Locked before running is read: a stop() either clears the flag first, and nothing is
      // delivered, or finds the lock taken and waits.
      const std::lock_guard lock(handOver);
      if (!running.load()) return false;
      callbackThread.store(std::this_thread::get_id());
      const float* plane = samples.data();
      // One plane holds all channels, so 480 samples are 480 frames in mono and 80 frames with six
      // channels.
      callbacks.frames(BackendFrames{std::span<const float* const>(&plane, 1),
                                     static_cast<std::uint32_t>(samples.size() / format.channels), 0});
      callbackThread.store(std::thread::id{});
      return true;
    }
    void fail(BackendFailure failure) {
      const std::lock_guard lock(handOver);
      // Cleared before the callback, so a stop() made from inside it returns at its first check
      // and is not counted in stops.
      if (!running.exchange(false)) return;
      callbackThread.store(std::this_thread::get_id());
      callbacks.failure(failure);
      callbackThread.store(std::thread::id{});
    }
  };

  explicit ScriptedStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ScriptedStream() override { stop(); }

  const BackendStreamFormat& format() const noexcept override { return core_->format; }
  BackendDeviceID device() const noexcept override { return core_->device; }
  std::error_code start() override {
    // Starting a running stream again succeeds but is not counted.
    if (!core_->running.exchange(true)) ++core_->starts;
    return {};
  }
  void stop() override {
    if (!core_->running.exchange(false)) return;
    ++core_->stops;
    if (core_->callbackThread.load() != std::this_thread::get_id()) {
      // Taking the lock and dropping it is the whole wait. On the callback's own thread the mutex
      // is already held further up the stack, so locking it there would deadlock.
      const std::lock_guard barrier(core_->handOver);
    }
  }
  bool isRunning() const noexcept override { return core_->running.load(); }

 private:
  std::shared_ptr<Core> core_;
};

class ScriptedAudioBackend final : public AudioBackend {
 public:
  std::string_view name() const noexcept override { return "scripted"; }
  std::vector<BackendDevice> devices() const override {
    const std::lock_guard lock(mutex_);
    return devices_;
  }
  std::optional<BackendDevice> device(BackendDeviceID id) const override {
    const std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
      if (device.id == id) return device;
    }
    return std::nullopt;
  }
  BackendDeviceID defaultInputDevice() const override { return defaultInput.load(); }
  BackendDeviceID defaultOutputDevice() const override { return defaultOutput.load(); }
  AnyCancellable observeDevices(std::function<void(const BackendDeviceChange&)> observer) override {
    const std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
    return AnyCancellable([] {});
  }
  std::unique_ptr<BackendStream> openStream(BackendStreamKind kind, BackendDeviceID id,
                                            const BackendStreamFormat& wanted, BackendStreamCallbacks callbacks,
                                            std::error_code& error) override {
    // device() takes mutex_ itself, so this check has to come before the lock below; the mutex is
    // not recursive.
    if (!device(id)) {
      error = BackendError::unknownDevice;
      return nullptr;
    }
    auto core = std::make_shared<ScriptedStream::Core>();
    core->kind = kind;
    core->device = id;
    core->format = wanted;
    core->callbacks = std::move(callbacks);
    const std::lock_guard lock(mutex_);
    // Stored as a weak pointer while core still points somewhere; the next line moves it away.
    streams_.push_back(core);
    return std::make_unique<ScriptedStream>(std::move(core));
  }
  BackendPermissionState permissionState(BackendPermission) const override { return BackendPermissionState::granted; }
  void requestPermission(BackendPermission, std::function<void(bool)> completion) override {
    // Completes on another thread, so the answer may arrive before or after this call returns.
    std::thread([completion = std::move(completion)] { completion(true); }).detach();
  }
  std::vector<BackendDisplay> displays() const override { return {}; }
  std::vector<BackendApplication> runningApplications() const override { return {}; }
  bool processTapAvailable() const override { return false; }
  FaultPlan& faultPlan() noexcept override { return faults_; }

  // ---- The script
  void addDevice(BackendDevice device) {
    std::vector<std::function<void(const BackendDeviceChange&)>> observers;
    {
      const std::lock_guard lock(mutex_);
      devices_.push_back(device);
      // Copied so that the observers run without the lock and may call back into devices() or
      // openStream().
      observers = observers_;
    }
    for (const auto& observer : observers) observer({BackendDeviceChange::Kind::added, device});
  }
  // Every stream opened so far that still exists, oldest first. Held weakly: a stream's callbacks
  // hold its owner's outputs, which hold this backend.
  std::vector<std::shared_ptr<ScriptedStream::Core>> streams() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ScriptedStream::Core>> live;
    for (const auto& weak : streams_) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
    return live;
  }

  // Set directly by the tests; a change here tells no observer.
  std::atomic<BackendDeviceID> defaultInput{noBackendDevice};
  std::atomic<BackendDeviceID> defaultOutput{noBackendDevice};

 private:
  mutable std::mutex mutex_;
  FaultPlan faults_;
  std::vector<BackendDevice> devices_;
  std::vector<std::function<void(const BackendDeviceChange&)>> observers_;
  std::vector<std::weak_ptr<ScriptedStream::Core>> streams_;
};

// Each entry of inputs and outputs is one stream's channel count: {2, 4} makes two streams with
// six channels together.
inline BackendDevice scriptedDevice(BackendDeviceID id, std::string uid, std::vector<std::uint32_t> inputs,
                                    std::vector<std::uint32_t> outputs) {
  BackendDevice device;
  device.id = id;
  device.uid = uid;
  device.name = "Scripted " + uid;
  device.inputStreams = std::move(inputs);
  device.outputStreams = std::move(outputs);
  // Reads the device's own list, because inputs has been moved from by now.
  device.isCaptureDevice = !device.inputStreams.empty();
  return device;
}

}  // namespace platform::testing
