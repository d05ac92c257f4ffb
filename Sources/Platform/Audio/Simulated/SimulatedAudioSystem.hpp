#pragma once

// The simulated audio system: simulated hardware that the Core Audio view and the AVFoundation view
// both read, with the controls a test (or the binary's default set-up) needs — plug devices in and
// out, pick defaults and signals, decide the microphone permission, raise faults, and drive the
// hardware's clock.
//
// Clocks, chosen at creation:
//   manual   — nothing moves by itself; deliver() hands N frames of a device to every running
//              session that captures it, now, on each output's delegate queue, and
//              waitUntilDelivered() waits until those queues have handled them.
//   realTime — a driver thread hands every device in use one period (10 ms: 480 frames at 48 kHz)
//              per period while any session runs, paced by absolute deadlines. deliver() works
//              too, beside it.
//
// Every member may be called from any thread. Notifications (device connected/disconnected,
// session started/stopped/runtime error) go to the system's NotificationCenter, posted after the
// model's lock is released.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Audio/Simulated/SignalGenerator.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioModel.hpp"
#include "Platform/Audio/Simulated/SimulatedDeviceSpec.hpp"

namespace platform {

class NotificationCenter;

enum class SimulatedClock { manual, realTime };

class SimulatedAudioSystem {
 public:
  struct Constants {
    static constexpr std::chrono::milliseconds realTimePeriod{10};
    static constexpr std::chrono::milliseconds accessAnswerDelay{5};
    static constexpr std::chrono::seconds deliveryWait{5};
    // The binary's default hardware.
    static constexpr const char* builtInMicrophoneUID = "BuiltInMicrophoneDevice";
    static constexpr const char* builtInMicrophoneName = "Built-in Microphone";
    static constexpr const char* builtInOutputUID = "BuiltInSpeakerDevice";
    static constexpr const char* builtInOutputName = "Built-in Output";
    static constexpr double microphoneToneFrequency = 440.0;
    static constexpr double outputToneFrequency = 660.0;
    static constexpr float toneAmplitude = 0.25F;
  };

  struct Options {
    SimulatedClock clock = SimulatedClock::manual;
    std::chrono::nanoseconds realTimePeriod = Constants::realTimePeriod;
    AVAuthorizationStatus authorization = AVAuthorizationStatus::authorized;
    // What the user answers when asked; none: no answer until answerPendingAccessRequests().
    std::optional<bool> accessAnswer = true;
    std::chrono::nanoseconds accessAnswerDelay = Constants::accessAnswerDelay;
    // Where notifications go; null: a centre of the system's own.
    std::shared_ptr<NotificationCenter> notificationCenter;
  };

  SimulatedAudioSystem();
  explicit SimulatedAudioSystem(Options options);
  ~SimulatedAudioSystem();
  SimulatedAudioSystem(const SimulatedAudioSystem&) = delete;
  SimulatedAudioSystem& operator=(const SimulatedAudioSystem&) = delete;

  // The binary's hardware: "Built-in Microphone" (mono input) and "Built-in Output" (stereo
  // output), both at 48 kHz, each with its own tone, both defaults; microphone access granted.
  static std::shared_ptr<SimulatedAudioSystem> makeDefault(SimulatedClock clock = SimulatedClock::realTime);

  SimulatedClock clock() const noexcept { return clock_; }
  NotificationCenter& notificationCenter();
  std::shared_ptr<NotificationCenter> sharedNotificationCenter() const { return notificationCenter_; }
  std::shared_ptr<AVFoundation> avFoundation() const { return avFoundation_; }
  std::shared_ptr<CoreAudioHardware> coreAudio() const { return coreAudio_; }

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
  bool setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal);
  // Frames the device's clock has produced so far (frame index of the next one).
  std::uint64_t framesProduced(std::string_view uid) const;
  // Successful locks of the device not yet unlocked (0 for an unknown device).
  int lockCount(std::string_view uid) const;

  // ---- Permission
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

  // ---- Sessions
  std::vector<std::shared_ptr<AVCaptureSession>> sessions() const;
  // Posts AVCaptureSessionRuntimeErrorNotification for the session, with the error under
  // AVCaptureSessionErrorKey, or with an empty userInfo when error is null. The session runs on.
  void raiseRuntimeError(const AVCaptureSession& session, std::shared_ptr<NSError> error);
  // The same for every running session.
  void raiseRuntimeErrorOnRunningSessions(const std::shared_ptr<NSError>& error);

  // ---- Delivery
  // `frames` native frames of the device's signal, to every running session whose input is that
  // device (converted per output). False for an unknown device or one without inputs.
  bool deliver(std::string_view uid, std::size_t frames);
  // One `duration` of frames from each device that a running session captures; how many devices.
  std::size_t deliverToRunningSessions(std::chrono::nanoseconds duration);
  // True once every buffer handed to a delegate queue so far has been handled (held ones count).
  bool waitUntilDelivered(std::chrono::nanoseconds timeout = Constants::deliveryWait);
  // While held, buffers are captured but kept from their queues: a way to have buffers arrive
  // after a stop, deterministically. release hands them on in capture order.
  void holdDeliveries();
  void releaseDeliveries();
  std::uint64_t buffersHandled() const;

 private:
  SimulatedClock clock_;
  std::shared_ptr<NotificationCenter> notificationCenter_;
  std::shared_ptr<SimulatedAudioModel> model_;
  std::shared_ptr<AVFoundation> avFoundation_;
  std::shared_ptr<CoreAudioHardware> coreAudio_;
  std::jthread realTimeClock_;  // last member: stopped and joined before the rest goes
};

}  // namespace platform
