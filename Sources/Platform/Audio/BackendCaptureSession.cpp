/*
 * Connects one device input to a set of audio outputs by holding a backend input stream while the
 * session runs. Adding or removing inputs and outputs, starting and stopping all happen under the
 * session mutex, and the methods ending in Locked expect it to be held. The stream's callbacks
 * work on a separate sink object, into which the session publishes its list of outputs. Frames go
 * from the stream through the sink to the outputs, and failures go from the stream to the session
 * as notifications. Start and stop notifications are posted after the mutex is released.
 */
#include "Platform/Audio/BackendCaptureSession.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Platform/Audio/BackendAudioDataOutput.hpp"
#include "Platform/Audio/BackendCaptureDevice.hpp"
#include "Platform/Audio/CaptureLayer.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"

namespace platform {

namespace {

// Compares by pointer identity, so two inputs made for the same device count as different items.
template <typename T>
bool contains(const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::shared_ptr<NSError> errorOf(const BackendFailure& failure) {
  using Constants = BackendCaptureSession::Constants;
  // Kinds other than these two share the unknown code, and an empty message is replaced below by a
  // general text.
  const long code = failure.kind == BackendFailure::Kind::deviceLost   ? Constants::deviceWasDisconnected
                    : failure.kind == BackendFailure::Kind::serverGone ? Constants::mediaServicesWereReset
                                                                       : Constants::unknown;
  return std::make_shared<NSError>(Constants::errorDomain, code,
                                   failure.message.empty() ? "The operation could not be completed" : failure.message);
}

}  // namespace

BackendCaptureSession::BackendCaptureSession(std::shared_ptr<CaptureLayer> layer) : layer_(std::move(layer)) {}

BackendCaptureSession::~BackendCaptureSession() {
  closeStreamLocked();  // nobody else can reach the session any more
  // Detaching lets an output that outlives the session join another one. The cast needs no check
  // because canAddOutputLocked() admits no other output class.
  for (const auto& output : outputs_) std::static_pointer_cast<BackendAudioDataOutput>(output)->detach();
}

std::vector<std::shared_ptr<AVCaptureInput>> BackendCaptureSession::inputs() const {
  const std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<std::shared_ptr<AVCaptureOutput>> BackendCaptureSession::outputs() const {
  const std::lock_guard lock(mutex_);
  return outputs_;
}

bool BackendCaptureSession::canAddInputLocked(const std::shared_ptr<AVCaptureInput>& input) const {
  const auto deviceInput = std::dynamic_pointer_cast<BackendCaptureDeviceInput>(input);
  // One input is the limit, so inputs_.front() elsewhere is the session's only input.
  if (!deviceInput || !inputs_.empty()) return false;
  const auto& device = deviceInput->backendDevice();
  if (!device->isConnected()) return false;
  return !layer_->backend().faultPlan().check(CaptureLayerFaults::canAddInput, device->uniqueID());
}

bool BackendCaptureSession::canAddInput(const std::shared_ptr<AVCaptureInput>& input) const {
  const std::lock_guard lock(mutex_);
  return canAddInputLocked(input);
}

void BackendCaptureSession::addInput(const std::shared_ptr<AVCaptureInput>& input) {
  const std::lock_guard lock(mutex_);
  // Checked and added under one hold of the mutex, so two threads cannot both add an input to an
  // empty session.
  if (!canAddInputLocked(input)) throw std::logic_error("AVCaptureSession: cannot add this input");
  inputs_.push_back(input);
  // A new device starts a new stream.
  resetOutputsLocked();
  // A stopped session only records the input; startRunning() opens the stream later.
  if (running_.load()) openStreamLocked();
}

void BackendCaptureSession::removeInput(const std::shared_ptr<AVCaptureInput>& input) {
  const std::lock_guard lock(mutex_);
  if (!contains(inputs_, input)) return;
  std::erase(inputs_, input);
  // running_ is left alone, so adding another input to a running session opens a stream at once.
  closeStreamLocked();
}

bool BackendCaptureSession::canAddOutputLocked(const std::shared_ptr<AVCaptureOutput>& output) const {
  const auto audioOutput = std::dynamic_pointer_cast<BackendAudioDataOutput>(output);
  if (!audioOutput || contains(outputs_, output) || audioOutput->isAttached()) return false;
  return !layer_->backend().faultPlan().check(CaptureLayerFaults::canAddOutput);
}

bool BackendCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  const std::lock_guard lock(mutex_);
  return canAddOutputLocked(output);
}

void BackendCaptureSession::addOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  const std::lock_guard lock(mutex_);
  if (!canAddOutputLocked(output)) throw std::logic_error("AVCaptureSession: cannot add this output");
  // Attached before it is published, because an output without a connection drops its frames.
  std::static_pointer_cast<BackendAudioDataOutput>(output)->attach();
  outputs_.push_back(output);
  publishOutputsLocked();
}

void BackendCaptureSession::removeOutput(const std::shared_ptr<AVCaptureOutput>& output) {
  const std::lock_guard lock(mutex_);
  if (!contains(outputs_, output)) return;
  std::erase(outputs_, output);
  // Unpublished first, so later callbacks no longer see the output. A callback that already holds
  // the old list may still call it, and its frames are dropped once detach() has run.
  publishOutputsLocked();
  std::static_pointer_cast<BackendAudioDataOutput>(output)->detach();
}

void BackendCaptureSession::publishOutputsLocked() {
  // A fresh list is built instead of editing the published one, since a callback may be iterating
  // over that one without a lock.
  auto outputs = std::make_shared<Outputs>();
  for (const auto& output : outputs_) outputs->push_back(std::static_pointer_cast<BackendAudioDataOutput>(output));
  const std::lock_guard lock(sink_->mutex);
  sink_->outputs = std::move(outputs);
}

void BackendCaptureSession::resetOutputsLocked() {
  for (const auto& output : outputs_) std::static_pointer_cast<BackendAudioDataOutput>(output)->resetStream();
}

void BackendCaptureSession::openStreamLocked() {
  // The old stream must end before another opens, so the outputs do not get frames from two
  // streams.
  closeStreamLocked();
  if (inputs_.empty()) return;
  const auto& device = std::static_pointer_cast<BackendCaptureDeviceInput>(inputs_.front())->backendDevice();
  auto hardware = layer_->backend().device(device->backendID());
  if (!hardware) {
    // The hardware came back under a new id (a sound server that was restarted): the input names
    // the device by its unique id, as the platform's does.
    for (const auto& candidate : layer_->backend().devices()) {
      if (candidate.uid == device->uniqueID() && candidate.inputChannels() > 0) hardware = candidate;
    }
  }
  if (!hardware || hardware->inputChannels() == 0) return;  // gone already: nothing will come
  const BackendStreamFormat format{hardware->nominalSampleRate, hardware->inputChannels(), true};
  // The converter works with whole rates, so a fraction in the device's nominal rate is cut off
  // here.
  const auto rate = static_cast<std::uint32_t>(format.sampleRate);
  const auto channels = format.channels;

  BackendStreamCallbacks callbacks;
  // Captures the sink and not the session, so an open stream does not keep its own session alive.
  callbacks.frames = [sink = sink_, rate, channels](const BackendFrames& frames) {
    if (frames.planes.empty() || frames.planes[0] == nullptr) return;
    std::shared_ptr<const Outputs> outputs;
    {
      // Held only to copy the pointer. Conversion runs outside it, so publishing a new list need
      // not wait for the outputs to finish.
      const std::lock_guard lock(sink->mutex);
      outputs = sink->outputs;
    }
    // The first plane holds the samples of all channels: 512 frames of 2 channels make a span of
    // 1024 floats.
    const std::span<const float> samples(frames.planes[0], std::size_t{frames.frames} * channels);
    for (const auto& output : *outputs) output->deliver(samples, channels, rate);
  };
  callbacks.failure = [sink = sink_](const BackendFailure& failure) {
    // The weak pointer yields nothing once the session is being destroyed, and the failure is then
    // dropped.
    const auto session = sink->session.lock();
    if (session) session->postRuntimeError(errorOf(failure));
  };
  {
    // Set here and not in the constructor, where no shared_ptr owns the session yet and
    // weak_from_this() would be empty.
    const std::lock_guard lock(sink_->mutex);
    sink_->session = weak_from_this();
  }
  std::error_code error;
  auto stream = layer_->backend().openStream(BackendStreamKind::input, hardware->id, format,
                                             std::move(callbacks), error);
  // A true result from start() means failure. The stream is then discarded and stream_ stays
  // empty, while running_ keeps its value.
  if (!stream || stream->start()) return;
  stream_ = std::move(stream);
}

void BackendCaptureSession::closeStreamLocked() {
  // Makes closing repeatable, so callers need not know whether a stream is open.
  if (!stream_) return;
  stream_->stop();
  stream_.reset();
}

void BackendCaptureSession::startRunning() {
  {
    const std::lock_guard lock(mutex_);
    if (running_.load()) return;
    // Must come before the stream opens, since its first frames may arrive on another thread
    // straight away.
    resetOutputsLocked();
    running_.store(true);
    openStreamLocked();
  }
  // Posted outside the lock, so an observer that runs during the post can call back into the
  // session without deadlock. A call on a session that is already running returns above and posts
  // nothing.
  post(AVCaptureSessionDidStartRunningNotification);
}

void BackendCaptureSession::stopRunning() {
  {
    const std::lock_guard lock(mutex_);
    if (!running_.load()) return;
    running_.store(false);
    closeStreamLocked();
  }
  post(AVCaptureSessionDidStopRunningNotification);
}

std::optional<std::string> BackendCaptureSession::inputDeviceUID() const {
  const std::lock_guard lock(mutex_);
  if (inputs_.empty()) return std::nullopt;
  return std::static_pointer_cast<BackendCaptureDeviceInput>(inputs_.front())->backendDevice()->uniqueID();
}

// Takes no session mutex, because it runs inside the stream's failure callback while another
// thread may hold that mutex and wait for the callback in stop().
void BackendCaptureSession::postRuntimeError(std::shared_ptr<NSError> error) {
  Notification notification{AVCaptureSessionRuntimeErrorNotification, shared_from_this(), {}};
  if (error) notification.userInfo.emplace(AVCaptureSessionErrorKey, std::move(error));
  layer_->post(notification);
}

void BackendCaptureSession::post(const char* name) { layer_->post(Notification{name, shared_from_this(), {}}); }

}  // namespace platform
