#pragma once

// The simulated audio system as an audio backend: simulated hardware (SimulatedHardware), the
// microphone and screen-capture permissions, what screen capture can see, and a fault plan that
// tests fill. The stand-ins of AudioPlatform read it like any other backend.
//
// Clocks, chosen at creation:
//   manual   — nothing moves by itself; SimulatedHardware::deliver() hands N frames of a device to
//              its running streams, now, on the caller's thread.
//   realTime — a driver thread hands every device with a running stream one period (10 ms: 480
//              frames at 48 kHz) per period, paced by absolute deadlines. deliver() works beside it.
//
// Every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/Simulated/SimulatedHardware.hpp"
#include "Platform/Audio/Simulated/SimulatedPermission.hpp"

namespace platform {

enum class SimulatedClock { manual, realTime };

// What the default devices pick up and play.
enum class SimulatedSignal {
  tones,     // a tone on each default device
  counting,  // the counting signal on both, so that a reader can check every frame
};

class SimulatedAudioBackend final : public AudioBackend {
 public:
  struct Constants {
    static constexpr std::string_view name = "simulated";
    static constexpr std::chrono::milliseconds realTimePeriod{10};
    static constexpr std::chrono::milliseconds accessAnswerDelay{5};
    // The binary's default hardware.
    static constexpr const char* builtInMicrophoneUID = "BuiltInMicrophoneDevice";
    static constexpr const char* builtInMicrophoneName = "Built-in Microphone";
    static constexpr const char* builtInOutputUID = "BuiltInSpeakerDevice";
    static constexpr const char* builtInOutputName = "Built-in Output";
    static constexpr double microphoneToneFrequency = 440.0;
    static constexpr double outputToneFrequency = 660.0;
    static constexpr float toneAmplitude = 0.25F;
    // One display, as a laptop has.
    static constexpr BackendDisplay builtInDisplay{1, 1920, 1080};
  };

  struct Options {
    SimulatedClock clock = SimulatedClock::manual;
    std::chrono::nanoseconds realTimePeriod = Constants::realTimePeriod;
    SimulatedPermission::Settings microphone{BackendPermissionState::granted, true, Constants::accessAnswerDelay};
    SimulatedPermission::Settings screenCapture{BackendPermissionState::granted, true, Constants::accessAnswerDelay};
  };

  explicit SimulatedAudioBackend(Options options);
  ~SimulatedAudioBackend() override;
  SimulatedAudioBackend(const SimulatedAudioBackend&) = delete;
  SimulatedAudioBackend& operator=(const SimulatedAudioBackend&) = delete;

  // The binary's hardware: "Built-in Microphone" (mono input) and "Built-in Output" (stereo
  // output), both at 48 kHz with the chosen signal, both defaults; every permission granted.
  static std::shared_ptr<SimulatedAudioBackend> makeDefault(SimulatedClock clock = SimulatedClock::realTime,
                                                            SimulatedSignal signal = SimulatedSignal::tones);

  // AudioBackend
  std::string_view name() const noexcept override { return Constants::name; }
  std::vector<BackendDevice> devices() const override { return hardware_->devices(); }
  std::optional<BackendDevice> device(BackendDeviceID id) const override { return hardware_->device(id); }
  BackendDeviceID defaultInputDevice() const override { return hardware_->defaultInputDevice(); }
  BackendDeviceID defaultOutputDevice() const override { return hardware_->defaultOutputDevice(); }
  [[nodiscard]] AnyCancellable observeDevices(std::function<void(const BackendDeviceChange&)> observer) override {
    return hardware_->observeDevices(std::move(observer));
  }
  std::unique_ptr<BackendStream> openStream(BackendStreamKind kind, BackendDeviceID device,
                                            const BackendStreamFormat& wanted, BackendStreamCallbacks callbacks,
                                            std::error_code& error) override {
    return hardware_->openStream(kind, device, wanted, std::move(callbacks), error);
  }
  BackendPermissionState permissionState(BackendPermission permission) const override;
  void requestPermission(BackendPermission permission, std::function<void(bool granted)> completion) override;
  std::vector<BackendDisplay> displays() const override;
  std::vector<BackendApplication> runningApplications() const override;
  bool processTapAvailable() const override { return processTapAvailable_.load(); }
  FaultPlan& faultPlan() noexcept override { return faults_; }

  // ---- Controls
  SimulatedClock clock() const noexcept { return clock_; }
  SimulatedHardware& hardware() noexcept { return *hardware_; }
  SimulatedPermission& permission(BackendPermission permission) noexcept;
  void setDisplays(std::vector<BackendDisplay> displays);
  void setRunningApplications(std::vector<BackendApplication> applications);
  void setProcessTapAvailable(bool available) noexcept { processTapAvailable_.store(available); }
  // Stops and joins the real-time clock for good (the backend's end does it too); streams then get
  // only what deliver() hands them.
  void stopRealTimeClock();

 private:
  const SimulatedClock clock_;
  FaultPlan faults_;
  const std::shared_ptr<SimulatedHardware> hardware_ = std::make_shared<SimulatedHardware>();
  const std::shared_ptr<SimulatedPermission> microphone_;
  const std::shared_ptr<SimulatedPermission> screenCapture_;
  mutable std::mutex mutex_;
  std::vector<BackendDisplay> displays_{Constants::builtInDisplay};
  std::vector<BackendApplication> applications_;
  std::atomic<bool> processTapAvailable_{true};
  std::jthread realTimeClock_;  // last member: stopped before the rest goes
};

}  // namespace platform
