/*
 * Holds at most one device input and a list of outputs, and passes that device's native frames to
 * each output while running. The mutex guards both lists and changes of the running flag. Start
 * and stop change the flag under it, then tell the model and post their notification after
 * releasing it, so a handler run during the post can call back into the session. The add methods
 * check and change the lists under one lock through the Locked helpers, which expect the mutex to
 * be held.
 */
#include "Platform/Audio/Simulated/SimulatedCaptureSession.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Platform/Audio/Simulated/SimulatedAudioDataOutput.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioModel.hpp"
#include "Platform/Audio/Simulated/SimulatedCaptureDevice.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

namespace {
template <typename T>
bool contains(const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}
}  // namespace

SimulatedCaptureSession::SimulatedCaptureSession(std::shared_ptr<SimulatedAudioModel> model)
    : model_(std::move(model)) {}

// Undoes the attach made by addOutput for the outputs still held. A session destroyed while
// running is reported to the model as stopped, but posts no notification: post uses
// shared_from_this, which throws once the last shared owner is gone.
SimulatedCaptureSession::~SimulatedCaptureSession() {
  for (const auto& output : outputs_) {
    if (auto simulated = std::dynamic_pointer_cast<SimulatedAudioDataOutput>(output)) simulated->detach();
  }
  if (running_.load()) model_->sessionStartedOrStopped(false);
  model_->sessionEnded();
}

std::vector<std::shared_ptr<AVCaptureInput>> SimulatedCaptureSession::inputs() const {
  const std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<std::shared_ptr<AVCaptureOutput>> SimulatedCaptureSession::outputs() const {
  const std::lock_guard lock(mutex_);
  return outputs_;
}

// An input of a foreign class, or null, fails the cast and is refused, which is what allows the
// static casts of inputs_.front() further down. A second input is refused, even the same one
// again, until removeInput has emptied the list.
bool SimulatedCaptureSession::canAddInputLocked(const std::shared_ptr<AVCaptureInput>& input) const {
  const auto deviceInput = std::dynamic_pointer_cast<SimulatedCaptureDeviceInput>(input);
  if (!deviceInput || !inputs_.empty()) return false;
  const auto& device = deviceInput->simulatedDevice();
  return device->isConnected() && !device->sessionRefusesInput();
}

bool SimulatedCaptureSession::canAddInput(const std::shared_ptr<AVCaptureInput>& input) const {
  const std::lock_guard lock(mutex_);
  return canAddInputLocked(input);
}

void SimulatedCaptureSession::addInput(const std::shared_ptr<AVCaptureInput>& input) {
  const std::lock_guard lock(mutex_);
  if (!canAddInputLocked(input)) throw std::logic_error("AVCaptureSession: cannot add this input");
  inputs_.push_back(input);
  // A new device starts a new stream.
  for (const auto& output : outputs_) std::static_pointer_cast<SimulatedAudioDataOutput>(output)->resetStream();
}

void SimulatedCaptureSession::removeInput(const std::shared_ptr<AVCaptureInput>& input) {
  const std::lock_guard lock(mutex_);
  std::erase(inputs_, input);
}

bool SimulatedCaptureSession::canAddOutputLocked(const std::shared_ptr<AVCaptureOutput>& output) const {
  const auto audioOutput = std::dynamic_pointer_cast<SimulatedAudioDataOutput>(output);
  // The null test comes first because the later tests dereference the pointer. The attached flag
  // also catches an output that a different session holds.
  return audioOutput && !contains(outputs_, output) && !audioOutput->isAttached() && !model_->sessionsRefuseOutputs();
}

bool SimulatedCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  const std::lock_guard lock(mutex_);
  return canAddOutputLocked(output);
}

void SimulatedCaptureSession::addOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  const std::lock_guard lock(mutex_);
  if (!canAddOutputLocked(output)) throw std::logic_error("AVCaptureSession: cannot add this output");
  std::static_pointer_cast<SimulatedAudioDataOutput>(output)->attach();
  outputs_.push_back(output);
}

void SimulatedCaptureSession::removeOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  const std::lock_guard lock(mutex_);
  // An output that is not in this list may belong to another session, so it must not be detached
  // here.
  if (!contains(outputs_, output)) return;
  std::erase(outputs_, output);
  std::static_pointer_cast<SimulatedAudioDataOutput>(output)->detach();
}

void SimulatedCaptureSession::startRunning() {
  {
    const std::lock_guard lock(mutex_);
    // A repeated start ends here, so the model hears of one start for each running period and the
    // later stop balances it.
    if (running_.load()) return;
    // Reset before the flag is set and under the mutex that deliverNative takes, so no frames of
    // the new run reach an output ahead of its reset.
    for (const auto& output : outputs_) std::static_pointer_cast<SimulatedAudioDataOutput>(output)->resetStream();
    running_.store(true);
  }
  model_->sessionStartedOrStopped(true);
  post(AVCaptureSessionDidStartRunningNotification);
}

void SimulatedCaptureSession::stopRunning() {
  {
    const std::lock_guard lock(mutex_);
    if (!running_.load()) return;
    running_.store(false);
  }
  model_->sessionStartedOrStopped(false);
  post(AVCaptureSessionDidStopRunningNotification);
}

std::optional<std::string> SimulatedCaptureSession::inputDeviceUID() const {
  const std::lock_guard lock(mutex_);
  if (inputs_.empty()) return std::nullopt;
  const auto input = std::static_pointer_cast<SimulatedCaptureDeviceInput>(inputs_.front());
  return input->simulatedDevice()->uniqueID();
}

void SimulatedCaptureSession::deliverNative(std::string_view uid, std::span<const float> frames,
                                            std::uint32_t channels, std::uint32_t sampleRate) {
  const std::lock_guard lock(mutex_);
  if (!running_.load() || inputs_.empty()) return;
  const auto input = std::static_pointer_cast<SimulatedCaptureDeviceInput>(inputs_.front());
  // Checked under the mutex, so frames of a former device are dropped if the input was replaced
  // after the caller chose this session.
  if (input->simulatedDevice()->uniqueID() != uid) return;
  for (const auto& output : outputs_) {
    std::static_pointer_cast<SimulatedAudioDataOutput>(output)->deliver(frames, channels, sampleRate);
  }
}

void SimulatedCaptureSession::postRuntimeError(std::shared_ptr<NSError> error) {
  Notification notification{AVCaptureSessionRuntimeErrorNotification, shared_from_this(), {}};
  if (error) notification.userInfo.emplace(AVCaptureSessionErrorKey, std::move(error));
  model_->post(notification);
}

void SimulatedCaptureSession::post(const char* name) {
  model_->post(Notification{name, shared_from_this(), {}});
}

}  // namespace platform
