#pragma once

// The model behind the simulated backend: devices with their ids, UIDs, streams and signals, the
// defaults, the observers of device changes, and the streams opened on the devices. It renders
// each device's signal and hands it to the streams that run on it: input streams get what the
// device's inputs pick up, loopback streams what its outputs play (both the device's signal,
// rendered for the channels of that direction).
//
// Threads: tests, the real-time clock, the capture layer's callers use it at once. One mutex
// guards the model and is never held while a callback runs; device changes are announced in the
// order they happened, under a lock of their own that a change's observer may take again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/Simulated/SimulatedDeviceSpec.hpp"

namespace platform {

class SimulatedStreamCore;

class SimulatedHardware : public std::enable_shared_from_this<SimulatedHardware> {
 public:
  struct Constants {
    // Device ids start here and are never reused; the ids below stay free for the system object.
    static constexpr BackendDeviceID firstDeviceID = 100;
    // Periods the real-time clock may fall behind before it starts counting afresh.
    static constexpr int maximumLatePeriods = 50;
  };

  // ---- Devices
  BackendDeviceID connectDevice(SimulatedDeviceSpec spec);
  bool disconnectDevice(std::string_view uid);
  std::vector<BackendDevice> devices() const;
  std::optional<BackendDevice> device(BackendDeviceID id) const;
  std::optional<BackendDeviceID> deviceID(std::string_view uid) const;
  void setDefaultInputDevice(BackendDeviceID id);
  void setDefaultOutputDevice(BackendDeviceID id);
  BackendDeviceID defaultInputDevice() const;
  BackendDeviceID defaultOutputDevice() const;
  bool setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal);
  bool setKnownToAVFoundation(std::string_view uid, bool known);
  std::uint64_t framesProduced(std::string_view uid) const;
  [[nodiscard]] AnyCancellable observeDevices(std::function<void(const BackendDeviceChange&)> observer);

  // ---- Streams
  std::unique_ptr<BackendStream> openStream(BackendStreamKind kind, BackendDeviceID device,
                                            const BackendStreamFormat& wanted, BackendStreamCallbacks callbacks,
                                            std::error_code& error);
  // Ends every running stream on the device with the failure; how many.
  std::size_t failStreams(std::string_view uid, const BackendFailure& failure);

  // ---- Delivery
  // `frames` frames of the device's clock, to every running stream on it, now, on this thread.
  // False for an unknown device.
  bool deliver(std::string_view uid, std::size_t frames);
  // One `duration` of frames from each device with a running stream; how many devices.
  std::size_t deliverToRunningStreams(std::chrono::nanoseconds duration);
  // While any stream runs, every `period` each device with a running stream gets one period of
  // frames. Deadlines are absolute (start + n * period), so lateness never adds up. Returns when
  // stop is requested.
  void runRealTimeClock(std::stop_token stop, std::chrono::nanoseconds period);

 private:
  struct Device {
    BackendDeviceID id;
    SimulatedDeviceSpec spec;
    std::uint64_t framesProduced = 0;
  };
  struct Observer {
    std::recursive_mutex mutex;  // held while it runs; cancel takes it, so a running call finishes first
    bool active = true;
    std::function<void(const BackendDeviceChange&)> function;
  };

  static BackendDevice describe(const Device& device);
  const Device* findLocked(std::string_view uid) const;
  const Device* findLocked(BackendDeviceID id) const;
  Device* findLocked(std::string_view uid);
  std::vector<std::shared_ptr<SimulatedStreamCore>> streamsLocked(BackendDeviceID id);
  void announce(const std::vector<BackendDeviceChange>& changes);
  void streamRunningChanged(bool running);

  mutable std::mutex mutex_;
  std::recursive_mutex changeMutex_;  // orders announcements; taken before mutex_, never after
  std::vector<Device> devices_;      // in the order they were connected
  BackendDeviceID nextDeviceID_ = Constants::firstDeviceID;
  BackendDeviceID defaultInput_ = noBackendDevice;
  BackendDeviceID defaultOutput_ = noBackendDevice;
  std::vector<std::shared_ptr<Observer>> observers_;
  std::vector<std::weak_ptr<SimulatedStreamCore>> streams_;
  std::size_t runningStreams_ = 0;
  std::condition_variable_any clockWakeUp_;
};

}  // namespace platform
