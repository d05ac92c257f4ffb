/*
 * Steers the simulated audio hardware for a test by forwarding to one backend and to the
 * AudioPlatform built over it. Hardware changes, permission and buffer delivery go straight to the
 * backend, while sessions and device objects are looked up in the platform's capture layer.
 * Refusals and errors are planned in a fault plan under a call name and a subject, and the same
 * pair must be used to clear them or to count calls. Both constructors set up the backend first
 * because the platform is made from it, and destruction stops the clock before letting the
 * platform go.
 */
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"

#include <utility>

#include "Platform/Audio/BackendAVFoundation.hpp"
#include "Platform/Audio/BackendCaptureDevice.hpp"
#include "Platform/Audio/BackendCaptureSession.hpp"
#include "Platform/Audio/BackendCoreAudioHardware.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

namespace {

BackendPermissionState stateOf(AVAuthorizationStatus status) {
  switch (status) {
    case AVAuthorizationStatus::notDetermined: return BackendPermissionState::undecided;
    case AVAuthorizationStatus::authorized: return BackendPermissionState::granted;
    case AVAuthorizationStatus::denied: return BackendPermissionState::denied;
    case AVAuthorizationStatus::restricted: return BackendPermissionState::restricted;
  }
  // Reached when the value matches no enumerator, such as one cast from an integer. It counts as
  // denied, so an unexpected status never grants access.
  return BackendPermissionState::denied;
}

// Plans the fault while `fault` holds something, clears it otherwise.
void plan(FaultPlan& faults, std::string_view call, std::string_view subject, std::optional<FaultPlan::Fault> fault) {
  if (fault) {
    faults.fail(call, subject, std::move(*fault));
  } else {
    faults.clear(call, subject);
  }
}

// A null error gives no fault, which makes plan() clear the entry. Passing nullptr to
// failLockForConfiguration therefore undoes an earlier failure for that uid.
std::optional<FaultPlan::Fault> errorFault(std::shared_ptr<NSError> error) {
  if (!error) return std::nullopt;
  return FaultPlan::Fault{std::move(error)};
}

// The on/off refusals have no error from the caller to carry, so a fixed status fills the fault.
// Off gives no fault and so clears the entry.
std::optional<FaultPlan::Fault> switchFault(bool on) {
  if (!on) return std::nullopt;
  return FaultPlan::Fault{kAudioHardwareUnspecifiedError};
}

// Planning and counting both take the call name from here, so a count refers to the same call that
// a fault was planned for.
std::string_view propertyCall(PropertyRead read) {
  return read == PropertyRead::size ? CaptureLayerFaults::getPropertyDataSize : CaptureLayerFaults::getPropertyData;
}

}  // namespace

// Leaves the notification centre in the options untouched, because the constructor moves it into
// the platform after this has run.
std::shared_ptr<SimulatedAudioBackend> SimulatedAudioSystem::makeBackend(const Options& options) {
  SimulatedAudioBackend::Options backendOptions;
  backendOptions.clock = options.clock;
  backendOptions.realTimePeriod = options.realTimePeriod;
  backendOptions.microphone = {stateOf(options.authorization), options.accessAnswer, options.accessAnswerDelay};
  return std::make_shared<SimulatedAudioBackend>(backendOptions);
}

SimulatedAudioSystem::SimulatedAudioSystem() : SimulatedAudioSystem(Options{}) {}

// Members are initialised in the order the class declares them, so backend_ has to stay declared
// before platform_, which reads it.
SimulatedAudioSystem::SimulatedAudioSystem(Options options)
    : backend_(makeBackend(options)),
      platform_(std::make_shared<AudioPlatform>(backend_, nullptr, std::move(options.notificationCenter))) {}

// The platform is given the member, not the parameter, which is empty once it has been moved from.
SimulatedAudioSystem::SimulatedAudioSystem(std::shared_ptr<SimulatedAudioBackend> backend)
    : backend_(std::move(backend)), platform_(std::make_shared<AudioPlatform>(backend_)) {}

// The clock stops with the system, also while sessions that outlive it still hold the backend; then
// the platform goes (its views and queue), then our reference to the backend.
SimulatedAudioSystem::~SimulatedAudioSystem() {
  backend_->stopRealTimeClock();
  platform_.reset();
}

// Goes through the constructor that takes a finished backend, so nothing from Options applies
// here.
std::shared_ptr<SimulatedAudioSystem> SimulatedAudioSystem::makeDefault(SimulatedClock clock, SimulatedSignal signal) {
  return std::make_shared<SimulatedAudioSystem>(SimulatedAudioBackend::makeDefault(clock, signal));
}

NotificationCenter& SimulatedAudioSystem::notificationCenter() { return platform_->notificationCenter(); }
std::shared_ptr<NotificationCenter> SimulatedAudioSystem::sharedNotificationCenter() const {
  return platform_->sharedNotificationCenter();
}
// The returned pointer refers to the view but shares ownership of the whole platform. A caller
// that keeps it keeps the platform alive after this system is destroyed, though with the clock
// stopped.
std::shared_ptr<AVFoundation> SimulatedAudioSystem::avFoundation() const {
  return {platform_, &platform_->avFoundation()};
}
std::shared_ptr<CoreAudioHardware> SimulatedAudioSystem::coreAudio() const {
  return {platform_, &platform_->coreAudio()};
}

AudioObjectID SimulatedAudioSystem::connectDevice(SimulatedDeviceSpec spec) {
  return backend_->hardware().connectDevice(std::move(spec));
}
bool SimulatedAudioSystem::disconnectDevice(std::string_view uid) { return backend_->hardware().disconnectDevice(uid); }
std::optional<AudioObjectID> SimulatedAudioSystem::deviceID(std::string_view uid) const {
  return backend_->hardware().deviceID(uid);
}
std::vector<AudioObjectID> SimulatedAudioSystem::deviceIDs() const {
  std::vector<AudioObjectID> ids;
  for (const auto& device : backend_->devices()) ids.push_back(device.id);
  return ids;
}
void SimulatedAudioSystem::setDefaultInputDevice(AudioObjectID id) { backend_->hardware().setDefaultInputDevice(id); }
void SimulatedAudioSystem::setDefaultOutputDevice(AudioObjectID id) { backend_->hardware().setDefaultOutputDevice(id); }
AudioObjectID SimulatedAudioSystem::defaultInputDevice() const { return backend_->defaultInputDevice(); }
AudioObjectID SimulatedAudioSystem::defaultOutputDevice() const { return backend_->defaultOutputDevice(); }
bool SimulatedAudioSystem::setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal) {
  return backend_->hardware().setSignal(uid, std::move(signal));
}
std::uint64_t SimulatedAudioSystem::framesProduced(std::string_view uid) const {
  return backend_->hardware().framesProduced(uid);
}

// An unknown uid also gives 0, so zero alone does not prove that the device exists and is
// unlocked.
int SimulatedAudioSystem::lockCount(std::string_view uid) const {
  const auto device = platform_->captureLayer().deviceObject(uid);
  return device ? device->lockCount() : 0;
}

// Read through the AVFoundation view, so the result is what a client would see, whereas the setter
// below writes the backend's own state.
AVAuthorizationStatus SimulatedAudioSystem::authorizationStatus() const {
  return platform_->avFoundation().authorizationStatus(AVMediaType::audio);
}
void SimulatedAudioSystem::setAuthorizationStatus(AVAuthorizationStatus status) {
  backend_->permission(BackendPermission::microphone).setState(stateOf(status));
}
void SimulatedAudioSystem::setAccessAnswer(std::optional<bool> answer) {
  backend_->permission(BackendPermission::microphone).setAnswer(answer);
}
void SimulatedAudioSystem::answerPendingAccessRequests(bool granted) {
  backend_->permission(BackendPermission::microphone).answerPendingRequests(granted);
}
std::size_t SimulatedAudioSystem::accessRequestCount() const {
  return backend_->permission(BackendPermission::microphone).requestCount();
}

void SimulatedAudioSystem::failLockForConfiguration(std::string_view uid, std::shared_ptr<NSError> error) {
  plan(faultPlan(), CaptureLayerFaults::lockForConfiguration, uid, errorFault(std::move(error)));
}
void SimulatedAudioSystem::failDeviceInputCreation(std::string_view uid, std::shared_ptr<NSError> error) {
  plan(faultPlan(), CaptureLayerFaults::makeDeviceInput, uid, errorFault(std::move(error)));
}
void SimulatedAudioSystem::refuseSessionInput(std::string_view uid, bool refuse) {
  plan(faultPlan(), CaptureLayerFaults::canAddInput, uid, switchFault(refuse));
}
// Setting and clearing use the same call and subject, so false undoes an earlier true.
void SimulatedAudioSystem::refuseSessionOutputs(bool refuse) {
  plan(faultPlan(), CaptureLayerFaults::canAddOutput, {}, switchFault(refuse));
}
void SimulatedAudioSystem::setNoDefaultDevice(bool none) {
  plan(faultPlan(), CaptureLayerFaults::defaultDevice, {}, switchFault(none));
}
// The flag is inverted for the hardware: unknown = true becomes known = false. This is device
// state and not a planned fault, so clearing faults does not restore it.
bool SimulatedAudioSystem::setUnknownToAVFoundation(std::string_view uid, bool unknown) {
  return backend_->hardware().setKnownToAVFoundation(uid, !unknown);
}

// The key joins object and selector, and the read kind picks the call, so a fault planned for the
// size read leaves the data read without one. Scope and element are not part of the key. A status
// of noErr removes the fault.
void SimulatedAudioSystem::failPropertyRead(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                            PropertyRead read, OSStatus status) {
  const auto subject = propertyFaultSubject(objectID, selector);
  if (status == noErr) {
    faultPlan().clear(propertyCall(read), subject);
  } else {
    faultPlan().fail(propertyCall(read), subject, status);
  }
}
// Clears by call name whatever the subject, and leaves faults planned for other calls in place.
void SimulatedAudioSystem::clearPropertyFaults() {
  faultPlan().clearCall(CaptureLayerFaults::getPropertyDataSize);
  faultPlan().clearCall(CaptureLayerFaults::getPropertyData);
}
std::size_t SimulatedAudioSystem::propertyReadCount(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                                    PropertyRead read) const {
  return backend_->faultPlan().callCount(propertyCall(read), propertyFaultSubject(objectID, selector));
}

// The local copy gives begin and end one container to refer to while the pointers are converted to
// the base type. The returned pointers keep their sessions alive.
std::vector<std::shared_ptr<AVCaptureSession>> SimulatedAudioSystem::sessions() const {
  const auto live = platform_->captureLayer().sessions();
  return {live.begin(), live.end()};
}

void SimulatedAudioSystem::raiseRuntimeError(const AVCaptureSession& session, std::shared_ptr<NSError> error) {
  // The session posts for itself, so the notification carries the shared object.
  for (const auto& live : platform_->captureLayer().sessions()) {
    // Sessions are matched by address, and one missing from the list gets no notification. Moving
    // the error inside the loop relies on a session being listed once.
    if (live.get() == &session) live->postRuntimeError(std::move(error));
  }
}

// The error is copied, not moved, since several sessions may post it; they then share one error
// object. Stopped sessions are skipped.
void SimulatedAudioSystem::raiseRuntimeErrorOnRunningSessions(const std::shared_ptr<NSError>& error) {
  for (const auto& session : platform_->captureLayer().sessions()) {
    if (session->isRunning()) session->postRuntimeError(error);
  }
}

// The failure enters at the hardware's streams, unlike the two functions above, which make
// sessions post directly.
std::size_t SimulatedAudioSystem::failStreams(std::string_view uid, const BackendFailure& failure) {
  return backend_->hardware().failStreams(uid, failure);
}

bool SimulatedAudioSystem::deliver(std::string_view uid, std::size_t frames) {
  return backend_->hardware().deliver(uid, frames);
}
// The hardware picks the running streams itself; isRunning() of the sessions is not consulted
// here.
std::size_t SimulatedAudioSystem::deliverToRunningSessions(std::chrono::nanoseconds duration) {
  return backend_->hardware().deliverToRunningStreams(duration);
}
bool SimulatedAudioSystem::waitUntilDelivered(std::chrono::nanoseconds timeout) {
  return backend_->deliveries().waitUntilDelivered(timeout);
}
// Holding, releasing, waiting and counting all use the backend's one deliveries object, so they
// act on the same set of buffers.
void SimulatedAudioSystem::holdDeliveries() { backend_->deliveries().hold(); }
void SimulatedAudioSystem::releaseDeliveries() { backend_->deliveries().release(); }
std::uint64_t SimulatedAudioSystem::buffersHandled() const { return backend_->deliveries().handled(); }

}  // namespace platform
