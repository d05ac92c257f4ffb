#pragma once

// The simulated audio system as tests use it: a simulated backend (SimulatedAudioBackend) and the
// audio platform built over it, with the controls a test needs — plug devices in and out, pick
// defaults and signals, decide the permissions, raise faults, and drive the hardware's clock. The
// fault switches are entries in the backend's fault plan, so the same faults can be planned on
// the plan directly (CaptureLayerFaults.hpp names them).
//
// Delivery: deliver() hands N frames of a device to every running stream on it now — the capture
// sessions that capture it (converted per output, then queued on each output's delegate queue) and
// the loopback streams opened on an output device — and waitUntilDelivered() waits until the
// queued buffers have been handled.
//
// Every member may be called from any thread. Notifications (device connected/disconnected,
// session started/stopped/runtime error) go to the platform's NotificationCenter.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Audio/Simulated/SignalGenerator.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioBackend.hpp"
#include "Platform/Audio/Simulated/SimulatedDeviceSpec.hpp"

namespace platform {

class NotificationCenter;

// Which of the two property reads a fault or a count is about.
enum class PropertyRead { size, data };

class SimulatedAudioSystem {
 public:
  struct Constants {
    static constexpr std::chrono::seconds deliveryWait{5};
    static constexpr std::chrono::milliseconds realTimePeriod = SimulatedAudioBackend::Constants::realTimePeriod;
    static constexpr std::chrono::milliseconds accessAnswerDelay = SimulatedAudioBackend::Constants::accessAnswerDelay;
  };

  struct Options {
    SimulatedClock clock = SimulatedClock::manual;
    std::chrono::nanoseconds realTimePeriod = Constants::realTimePeriod;
    AVAuthorizationStatus authorization = AVAuthorizationStatus::authorized;
    // What the user answers when asked; none: no answer until answerPendingAccessRequests().
    std::optional<bool> accessAnswer = true;
    std::chrono::nanoseconds accessAnswerDelay = Constants::accessAnswerDelay;
    // Where notifications go; null: a centre of the platform's own.
    std::shared_ptr<NotificationCenter> notificationCenter;
  };

  SimulatedAudioSystem();
  explicit SimulatedAudioSystem(Options options);
  // Over a backend made elsewhere (SimulatedAudioBackend::makeDefault).
  explicit SimulatedAudioSystem(std::shared_ptr<SimulatedAudioBackend> backend);
  ~SimulatedAudioSystem();
  SimulatedAudioSystem(const SimulatedAudioSystem&) = delete;
  SimulatedAudioSystem& operator=(const SimulatedAudioSystem&) = delete;

  // The binary's hardware (SimulatedAudioBackend::makeDefault).
  static std::shared_ptr<SimulatedAudioSystem> makeDefault(SimulatedClock clock = SimulatedClock::realTime,
                                                           SimulatedSignal signal = SimulatedSignal::tones);

  SimulatedClock clock() const noexcept { return backend_->clock(); }
  SimulatedAudioBackend& backend() noexcept { return *backend_; }
  const std::shared_ptr<SimulatedAudioBackend>& sharedBackend() const noexcept { return backend_; }
  FaultPlan& faultPlan() noexcept { return backend_->faultPlan(); }
  // The platform over the backend: its main operation queue is a serial queue of its own.
  AudioPlatform& platform() noexcept { return *platform_; }
  const std::shared_ptr<AudioPlatform>& sharedPlatform() const noexcept { return platform_; }
  NotificationCenter& notificationCenter();
  std::shared_ptr<NotificationCenter> sharedNotificationCenter() const;
  std::shared_ptr<AVFoundation> avFoundation() const;
  std::shared_ptr<CoreAudioHardware> coreAudio() const;

  // ---- Hardware
  // The new device's object id (kAudioObjectUnknown when its UID is taken). It goes to the end of
  // Core Audio's list, becomes a default when there was none for its direction, and is announced
  // with AVCaptureDeviceWasConnectedNotification when the capture layer offers it.
  AudioObjectID connectDevice(SimulatedDeviceSpec spec);
  // Announced with AVCaptureDeviceWasDisconnectedNotification; a default it was moves to the first
  // remaining device of its direction. A session capturing it keeps running and gets nothing more.
  bool disconnectDevice(std::string_view uid);
  std::optional<AudioObjectID> deviceID(std::string_view uid) const;
  std::vector<AudioObjectID> deviceIDs() const;
  // Any id, also one of an output-only device or kAudioObjectUnknown (no default).
  void setDefaultInputDevice(AudioObjectID id);
  void setDefaultOutputDevice(AudioObjectID id);
  AudioObjectID defaultInputDevice() const;
  AudioObjectID defaultOutputDevice() const;
  // What the device's inputs pick up and its outputs play (loopback streams on it receive it).
  bool setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal);
  // Frames the device's clock has produced so far (frame index of the next one).
  std::uint64_t framesProduced(std::string_view uid) const;
  // Successful locks of the device not yet unlocked (0 for an unknown device).
  int lockCount(std::string_view uid) const;

  // ---- Permission of the microphone (the screen-capture one: backend().permission(...))
  AVAuthorizationStatus authorizationStatus() const;
  void setAuthorizationStatus(AVAuthorizationStatus status);
  void setAccessAnswer(std::optional<bool> answer);
  void answerPendingAccessRequests(bool granted);
  std::size_t accessRequestCount() const;

  // ---- Fault switches of the capture layer (null error / false clears)
  void failLockForConfiguration(std::string_view uid, std::shared_ptr<NSError> error);
  void failDeviceInputCreation(std::string_view uid, std::shared_ptr<NSError> error);
  void refuseSessionInput(std::string_view uid, bool refuse);
  void refuseSessionOutputs(bool refuse);
  // AVFoundation reports no default audio device, whatever Core Audio says.
  void setNoDefaultDevice(bool none);
  // Core Audio lists the device, the capture layer does not know it.
  bool setUnknownToAVFoundation(std::string_view uid, bool unknown);

  // ---- Fault switches of the Core Audio view: a read of that property of that object returns
  // `status` (noErr clears it) and writes nothing. Reads are counted whether they fail or not.
  void failPropertyRead(AudioObjectID objectID, AudioObjectPropertySelector selector, PropertyRead read,
                        OSStatus status);
  void clearPropertyFaults();
  std::size_t propertyReadCount(AudioObjectID objectID, AudioObjectPropertySelector selector, PropertyRead read) const;

  // ---- Sessions of the system's platform
  std::vector<std::shared_ptr<AVCaptureSession>> sessions() const;
  // Posts AVCaptureSessionRuntimeErrorNotification for the session, with the error under
  // AVCaptureSessionErrorKey, or with an empty userInfo when error is null. The session runs on.
  void raiseRuntimeError(const AVCaptureSession& session, std::shared_ptr<NSError> error);
  // The same for every running session.
  void raiseRuntimeErrorOnRunningSessions(const std::shared_ptr<NSError>& error);
  // Ends every running stream on the device as a failing device or server would; how many.
  std::size_t failStreams(std::string_view uid, const BackendFailure& failure);

  // ---- Delivery
  // `frames` native frames of the device's signal to every running stream on it. False for an
  // unknown device.
  bool deliver(std::string_view uid, std::size_t frames);
  // One `duration` of frames from each device with a running stream; how many devices.
  std::size_t deliverToRunningSessions(std::chrono::nanoseconds duration);
  // True once every buffer handed to a consumer's queue so far has been handled (held ones count).
  bool waitUntilDelivered(std::chrono::nanoseconds timeout = Constants::deliveryWait);
  // While held, buffers are captured but kept from their queues: a way to have buffers arrive
  // after a stop, deterministically. release hands them on in capture order.
  void holdDeliveries();
  void releaseDeliveries();
  std::uint64_t buffersHandled() const;

 private:
  static std::shared_ptr<SimulatedAudioBackend> makeBackend(const Options& options);

  std::shared_ptr<SimulatedAudioBackend> backend_;
  std::shared_ptr<AudioPlatform> platform_;
};

}  // namespace platform
