#pragma once

// The one model of the simulated hardware that every view reads: devices with their ids, UIDs,
// streams and signals, the default devices, the microphone permission, the fault switches, the
// live capture sessions and the buffers in flight to delegate queues.
//
// Threads: the command thread, the real-time clock, delegate queues and test threads use it at
// once. One mutex guards the model; it is never held while user code runs (notification blocks,
// permission completions, delegates) — those are posted or dispatched after the lock is dropped.
// SimulatedAudioSystem owns it together with the real-time clock; sessions, devices and queued
// deliveries share it, so it outlives whatever still refers to it.
//
// Displays, running applications, process taps and aggregate devices are to join as further object
// lists beside the devices, drawing their ids from the same counter, so that every view keeps
// reading one model.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Audio/Simulated/SimulatedDeviceSpec.hpp"

namespace platform {

class DispatchQueue;
class NotificationCenter;
struct Notification;
class SimulatedCaptureDevice;
class SimulatedCaptureSession;

enum class PropertyRead { size, data };

class SimulatedAudioModel : public std::enable_shared_from_this<SimulatedAudioModel> {
 public:
  struct Constants {
    // Object ids of devices start here and are never reused; the ids below stay free for the
    // system object and for the objects the model will grow (taps, aggregate devices).
    static constexpr AudioObjectID firstDeviceID = 100;
    // Periods the real-time clock may fall behind before it starts counting afresh.
    static constexpr int maximumLatePeriods = 50;
  };

  struct Permission {
    AVAuthorizationStatus status = AVAuthorizationStatus::authorized;
    std::optional<bool> answer = true;  // none: the user does not answer until told to
    std::chrono::nanoseconds answerDelay{};
  };

  // The centre is held weakly: its observers may hold what holds this model (a capture source
  // keeps its session), and the system that owns the centre must be able to end that circle.
  SimulatedAudioModel(const std::shared_ptr<NotificationCenter>& notificationCenter, Permission permission);
  ~SimulatedAudioModel();
  SimulatedAudioModel(const SimulatedAudioModel&) = delete;
  SimulatedAudioModel& operator=(const SimulatedAudioModel&) = delete;

  // Posts outside every lock of the model; nothing once the centre is gone.
  void post(const Notification& notification) const;

  // Hardware.
  AudioObjectID connectDevice(SimulatedDeviceSpec spec);
  bool disconnectDevice(std::string_view uid);
  std::optional<AudioObjectID> deviceID(std::string_view uid) const;
  std::vector<AudioObjectID> deviceIDs() const;
  void setDefaultInputDevice(AudioObjectID id);
  void setDefaultOutputDevice(AudioObjectID id);
  AudioObjectID defaultInputDevice() const;
  AudioObjectID defaultOutputDevice() const;
  bool setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal);
  bool setKnownToAVFoundation(std::string_view uid, bool known);
  std::uint64_t framesProduced(std::string_view uid) const;
  // The capture device object of a connected input device, whatever AVFoundation is told.
  std::shared_ptr<SimulatedCaptureDevice> captureDeviceObject(std::string_view uid) const;

  // The AVFoundation view's look-ups.
  std::shared_ptr<SimulatedCaptureDevice> captureDevice(std::string_view uid) const;
  std::shared_ptr<SimulatedCaptureDevice> defaultCaptureDevice() const;
  void setNoDefaultCaptureDevice(bool none);
  void setSessionsRefuseOutputs(bool refuse);
  bool sessionsRefuseOutputs() const;

  // Permission.
  AVAuthorizationStatus authorizationStatus() const;
  void setAuthorizationStatus(AVAuthorizationStatus status);
  void setAccessAnswer(std::optional<bool> answer);
  void answerPendingAccessRequests(bool answer);
  void requestAccess(std::function<void(bool)> completion);
  std::size_t accessRequestCount() const;

  // Core Audio view.
  OSStatus getPropertyDataSize(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                               std::uint32_t* outDataSize);
  OSStatus getPropertyData(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                           std::uint32_t* ioDataSize, void* outData);
  void failPropertyRead(AudioObjectID objectID, AudioObjectPropertySelector selector, PropertyRead read,
                        OSStatus status);
  void clearPropertyFaults();
  std::size_t propertyReadCount(AudioObjectID objectID, AudioObjectPropertySelector selector, PropertyRead read) const;

  // Sessions.
  void registerSession(const std::shared_ptr<SimulatedCaptureSession>& session);
  // Called by a session's destructor.
  void sessionEnded();
  void sessionStartedOrStopped(bool started);
  std::vector<std::shared_ptr<SimulatedCaptureSession>> liveSessions() const;
  void raiseRuntimeError(const SimulatedCaptureSession& session, std::shared_ptr<NSError> error);

  // Deliveries.
  bool deliver(std::string_view uid, std::size_t frames);
  std::size_t deliverToRunningSessions(std::chrono::nanoseconds duration);
  // Hands a delegate job to its queue (or keeps it while deliveries are held), counting it until it ran.
  void dispatchDelivery(DispatchQueue& queue, std::function<void()> job);
  bool waitUntilDelivered(std::chrono::nanoseconds timeout);
  void holdDeliveries();
  void releaseDeliveries();
  std::uint64_t buffersHandled() const;

  // The real-time clock: while any session runs, every `period` it hands each device in use its
  // frames of one period. Deadlines are absolute (start + n * period), so lateness never adds up.
  // Returns when stop is requested.
  void runRealTimeClock(std::stop_token stop, std::chrono::nanoseconds period);

 private:
  struct Device {
    AudioObjectID id;
    SimulatedDeviceSpec spec;
    std::uint64_t framesProduced = 0;
    std::shared_ptr<SimulatedCaptureDevice> captureDevice;  // only with input channels
  };
  using FaultKey = std::tuple<AudioObjectID, AudioObjectPropertySelector, PropertyRead>;

  const Device* findLocked(std::string_view uid) const;
  Device* findLocked(std::string_view uid);
  const Device* findLocked(AudioObjectID id) const;
  std::shared_ptr<SimulatedCaptureDevice> offeredLocked(const Device* device) const;
  std::vector<std::shared_ptr<SimulatedCaptureSession>> liveSessionsLocked() const;
  void postDeviceNotification(const char* name, const std::shared_ptr<SimulatedCaptureDevice>& device);
  // The first answer decides an undecided permission; whether access is granted now.
  bool settleAccessLocked(bool answer);
  void dropEndedSessionsLocked();
  OSStatus checkReadLocked(AudioObjectID objectID, const AudioObjectPropertyAddress* address, PropertyRead read);
  void deliveryFinished();

  const std::weak_ptr<NotificationCenter> notificationCenter_;

  mutable std::mutex mutex_;
  std::condition_variable_any clockWakeUp_;
  std::vector<Device> devices_;  // Core Audio order: the order in which they were connected
  AudioObjectID nextDeviceID_ = Constants::firstDeviceID;
  AudioObjectID defaultInput_ = kAudioObjectUnknown;
  AudioObjectID defaultOutput_ = kAudioObjectUnknown;
  bool noDefaultCaptureDevice_ = false;
  bool sessionsRefuseOutputs_ = false;
  Permission permission_;
  std::vector<std::function<void(bool)>> pendingAccessRequests_;
  std::size_t accessRequests_ = 0;
  std::map<FaultKey, OSStatus> propertyFaults_;
  std::map<FaultKey, std::size_t> propertyReads_;
  std::vector<std::weak_ptr<SimulatedCaptureSession>> sessions_;
  std::size_t runningSessions_ = 0;

  // Deliveries in flight have their own lock: they are counted from delegate queues.
  mutable std::mutex deliveryMutex_;
  std::condition_variable deliveriesDone_;
  std::uint64_t deliveriesPending_ = 0;
  std::uint64_t buffersHandled_ = 0;
  bool deliveriesHeld_ = false;
  std::vector<std::pair<DispatchQueue*, std::function<void()>>> heldDeliveries_;
};

}  // namespace platform
