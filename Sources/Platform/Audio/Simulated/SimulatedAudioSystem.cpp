#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"

#include <utility>

#include "Platform/Audio/Simulated/SimulatedAVFoundation.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureDevice.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureSession.hpp"
#include "Platform/Audio/Simulated/SimulatedCoreAudioHardware.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

SimulatedAudioSystem::SimulatedAudioSystem() : SimulatedAudioSystem(Options{}) {}

SimulatedAudioSystem::SimulatedAudioSystem(Options options)
    : clock_(options.clock),
      notificationCenter_(options.notificationCenter ? std::move(options.notificationCenter)
                                                     : std::make_shared<NotificationCenter>()),
      model_(std::make_shared<SimulatedAudioModel>(
          notificationCenter_,
          SimulatedAudioModel::Permission{options.authorization, options.accessAnswer, options.accessAnswerDelay})),
      avFoundation_(std::make_shared<SimulatedAVFoundation>(model_)),
      coreAudio_(std::make_shared<SimulatedCoreAudioHardware>(model_)) {
  if (clock_ == SimulatedClock::realTime) {
    // The thread shares the model, never this object, so the system can go from any thread.
    realTimeClock_ = std::jthread([model = model_, period = options.realTimePeriod](std::stop_token stop) {
      model->runRealTimeClock(std::move(stop), period);
    });
  }
}

SimulatedAudioSystem::~SimulatedAudioSystem() = default;

std::shared_ptr<SimulatedAudioSystem> SimulatedAudioSystem::makeDefault(SimulatedClock clock) {
  Options options;
  options.clock = clock;
  auto system = std::make_shared<SimulatedAudioSystem>(std::move(options));
  system->connectDevice(SimulatedDeviceSpec::input(
      Constants::builtInMicrophoneUID, Constants::builtInMicrophoneName, 1, SimulatedDeviceSpec::Constants::defaultSampleRate,
      std::make_shared<ToneSignal>(Constants::microphoneToneFrequency, Constants::toneAmplitude)));
  auto output = SimulatedDeviceSpec::output(Constants::builtInOutputUID, Constants::builtInOutputName);
  output.signal = std::make_shared<ToneSignal>(Constants::outputToneFrequency, Constants::toneAmplitude);
  system->connectDevice(std::move(output));
  return system;
}

NotificationCenter& SimulatedAudioSystem::notificationCenter() { return *notificationCenter_; }

AudioObjectID SimulatedAudioSystem::connectDevice(SimulatedDeviceSpec spec) { return model_->connectDevice(std::move(spec)); }
bool SimulatedAudioSystem::disconnectDevice(std::string_view uid) { return model_->disconnectDevice(uid); }
std::optional<AudioObjectID> SimulatedAudioSystem::deviceID(std::string_view uid) const { return model_->deviceID(uid); }
std::vector<AudioObjectID> SimulatedAudioSystem::deviceIDs() const { return model_->deviceIDs(); }
void SimulatedAudioSystem::setDefaultInputDevice(AudioObjectID id) { model_->setDefaultInputDevice(id); }
void SimulatedAudioSystem::setDefaultOutputDevice(AudioObjectID id) { model_->setDefaultOutputDevice(id); }
AudioObjectID SimulatedAudioSystem::defaultInputDevice() const { return model_->defaultInputDevice(); }
AudioObjectID SimulatedAudioSystem::defaultOutputDevice() const { return model_->defaultOutputDevice(); }
bool SimulatedAudioSystem::setSignal(std::string_view uid, std::shared_ptr<const SignalGenerator> signal) {
  return model_->setSignal(uid, std::move(signal));
}
std::uint64_t SimulatedAudioSystem::framesProduced(std::string_view uid) const { return model_->framesProduced(uid); }

int SimulatedAudioSystem::lockCount(std::string_view uid) const {
  const auto device = model_->captureDeviceObject(uid);
  return device ? device->lockCount() : 0;
}

AVAuthorizationStatus SimulatedAudioSystem::authorizationStatus() const { return model_->authorizationStatus(); }
void SimulatedAudioSystem::setAuthorizationStatus(AVAuthorizationStatus status) { model_->setAuthorizationStatus(status); }
void SimulatedAudioSystem::setAccessAnswer(std::optional<bool> answer) { model_->setAccessAnswer(answer); }
void SimulatedAudioSystem::answerPendingAccessRequests(bool granted) { model_->answerPendingAccessRequests(granted); }
std::size_t SimulatedAudioSystem::accessRequestCount() const { return model_->accessRequestCount(); }

void SimulatedAudioSystem::failLockForConfiguration(std::string_view uid, std::shared_ptr<NSError> error) {
  if (const auto device = model_->captureDeviceObject(uid)) device->setLockError(std::move(error));
}

void SimulatedAudioSystem::failDeviceInputCreation(std::string_view uid, std::shared_ptr<NSError> error) {
  if (const auto device = model_->captureDeviceObject(uid)) device->setInputCreationError(std::move(error));
}

void SimulatedAudioSystem::refuseSessionInput(std::string_view uid, bool refuse) {
  if (const auto device = model_->captureDeviceObject(uid)) device->setSessionRefusesInput(refuse);
}

void SimulatedAudioSystem::refuseSessionOutputs(bool refuse) { model_->setSessionsRefuseOutputs(refuse); }
void SimulatedAudioSystem::setNoDefaultDevice(bool none) { model_->setNoDefaultCaptureDevice(none); }
bool SimulatedAudioSystem::setUnknownToAVFoundation(std::string_view uid, bool unknown) {
  return model_->setKnownToAVFoundation(uid, !unknown);
}

void SimulatedAudioSystem::failPropertyRead(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                            PropertyRead read, OSStatus status) {
  model_->failPropertyRead(objectID, selector, read, status);
}
void SimulatedAudioSystem::clearPropertyFaults() { model_->clearPropertyFaults(); }
std::size_t SimulatedAudioSystem::propertyReadCount(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                                    PropertyRead read) const {
  return model_->propertyReadCount(objectID, selector, read);
}

std::vector<std::shared_ptr<AVCaptureSession>> SimulatedAudioSystem::sessions() const {
  const auto live = model_->liveSessions();
  return {live.begin(), live.end()};
}

void SimulatedAudioSystem::raiseRuntimeError(const AVCaptureSession& session, std::shared_ptr<NSError> error) {
  if (const auto* simulated = dynamic_cast<const SimulatedCaptureSession*>(&session)) {
    model_->raiseRuntimeError(*simulated, std::move(error));
  }
}

void SimulatedAudioSystem::raiseRuntimeErrorOnRunningSessions(const std::shared_ptr<NSError>& error) {
  for (const auto& session : model_->liveSessions()) {
    if (session->isRunning()) session->postRuntimeError(error);
  }
}

bool SimulatedAudioSystem::deliver(std::string_view uid, std::size_t frames) { return model_->deliver(uid, frames); }
std::size_t SimulatedAudioSystem::deliverToRunningSessions(std::chrono::nanoseconds duration) {
  return model_->deliverToRunningSessions(duration);
}
bool SimulatedAudioSystem::waitUntilDelivered(std::chrono::nanoseconds timeout) {
  return model_->waitUntilDelivered(timeout);
}
void SimulatedAudioSystem::holdDeliveries() { model_->holdDeliveries(); }
void SimulatedAudioSystem::releaseDeliveries() { model_->releaseDeliveries(); }
std::uint64_t SimulatedAudioSystem::buffersHandled() const { return model_->buffersHandled(); }

}  // namespace platform
