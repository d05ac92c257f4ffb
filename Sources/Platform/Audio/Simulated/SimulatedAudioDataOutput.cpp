/*
 * Turns a device's native frames into sample buffers of the requested rate and channel count and
 * queues them for the delegate. deliver() has no effect until attach() has made a connection and a
 * delegate and queue are set. It converts under the mutex and hands a job to the model, which
 * passes it to the delegate's queue. The converter is built at the first delivery that needs it
 * and dropped when settings are set, the output is attached or the stream is reset.
 */
#include "Platform/Audio/Simulated/SimulatedAudioDataOutput.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "Platform/Audio/Simulated/SimulatedAudioModel.hpp"

namespace platform {

namespace {

// Settings come from callers that write numbers as whatever type they have at hand.
std::optional<double> numberIn(const std::any& value) {
  // any_cast matches the exact stored type and converts nothing, so each accepted type needs its
  // own line; a short or a std::string ends at nullopt.
  if (const auto* v = std::any_cast<int>(&value)) return *v;
  if (const auto* v = std::any_cast<long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<long long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<unsigned>(&value)) return *v;
  if (const auto* v = std::any_cast<unsigned long>(&value)) return static_cast<double>(*v);
  if (const auto* v = std::any_cast<double>(&value)) return *v;
  if (const auto* v = std::any_cast<float>(&value)) return *v;
  if (const auto* v = std::any_cast<AVAudioSettingValue>(&value)) {
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint32_t>(v)) return *u;
    if (const auto* d = std::get_if<double>(v)) return *d;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> positiveCount(const AVCaptureAudioSettings& settings, std::string_view key) {
  const auto found = settings.find(key);
  // A missing key is no error: with nullopt, deliver() keeps the device's own value.
  if (found == settings.end()) return std::nullopt;
  const auto number = numberIn(found->second);
  // Written as !(x >= 1.0) so that NaN is refused too. The upper bound keeps the cast below
  // defined: 4294967295 passes, 4294967296 throws, and 44100.7 is cut to 44100.
  if (!number || !(*number >= 1.0) || *number > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    throw std::invalid_argument("audio data output: " + std::string(key) + " must be a positive number");
  }
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

SimulatedAudioDataOutput::SimulatedAudioDataOutput(std::shared_ptr<SimulatedAudioModel> model)
    : model_(std::move(model)) {}

AVCaptureAudioSettings SimulatedAudioDataOutput::audioSettings() const {
  const std::lock_guard lock(mutex_);
  return settings_;
}

void SimulatedAudioDataOutput::setAudioSettings(const AVCaptureAudioSettings& settings) {
  if (const auto format = settings.find(AVFormatIDKey); format != settings.end()) {
    const auto id = numberIn(format->second);
    if (!id || *id != static_cast<double>(kAudioFormatLinearPCM)) {
      throw std::invalid_argument("audio data output: only linear PCM can be delivered");
    }
  }
  // Both values are read before any member changes, so a throw leaves the previous settings whole.
  auto rate = positiveCount(settings, AVSampleRateKey);
  auto channels = positiveCount(settings, AVNumberOfChannelsKey);
  const std::lock_guard lock(mutex_);
  settings_ = settings;
  rate_ = rate;
  channels_ = channels;
  converter_.reset();
}

void SimulatedAudioDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate, DispatchQueue* queue) {
  const std::lock_guard lock(mutex_);
  // Held weakly, so the output does not keep its delegate alive. The queue is a plain pointer and
  // has to outlive the deliveries that use it.
  delegate_ = std::move(delegate);
  queue_ = queue;
}

std::shared_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> SimulatedAudioDataOutput::sampleBufferDelegate() const {
  const std::lock_guard lock(mutex_);
  return delegate_.lock();
}

DispatchQueue* SimulatedAudioDataOutput::sampleBufferCallbackQueue() const {
  const std::lock_guard lock(mutex_);
  return queue_;
}

bool SimulatedAudioDataOutput::attach() {
  const std::lock_guard lock(mutex_);
  // The connection doubles as the attached flag: a second attach() fails until detach() clears it.
  if (connection_) return false;
  connection_ = std::make_shared<AVCaptureConnection>();
  converter_.reset();
  return true;
}

void SimulatedAudioDataOutput::detach() {
  const std::lock_guard lock(mutex_);
  connection_.reset();
}

bool SimulatedAudioDataOutput::isAttached() const {
  const std::lock_guard lock(mutex_);
  return static_cast<bool>(connection_);
}

void SimulatedAudioDataOutput::resetStream() {
  const std::lock_guard lock(mutex_);
  converter_.reset();
}

void SimulatedAudioDataOutput::deliver(std::span<const float> frames, std::uint32_t channels,
                                       std::uint32_t sampleRate) {
  if (channels == 0 || sampleRate == 0) return;
  const std::lock_guard lock(mutex_);
  // Checked before converting, so frames that nobody can receive are dropped and never enter the
  // converter.
  if (!connection_ || queue_ == nullptr || delegate_.expired()) return;
  const std::uint32_t outRate = rate_.value_or(sampleRate);
  const std::uint32_t outChannels = channels_.value_or(channels);
  // Compared at each hand-over, because the device's format may differ from the last one. An
  // unchanged format keeps the converter, and with it whatever it carries from one buffer to the
  // next.
  if (!converter_ || converter_->inputRate() != sampleRate || converter_->inputChannels() != channels ||
      converter_->outputRate() != outRate || converter_->outputChannels() != outChannels) {
    converter_.emplace(sampleRate, channels, outRate, outChannels);
    outputDescription_ = CMAudioFormatDescription::make(
        makeLinearPCMDescription(PCMSampleType::float32, static_cast<double>(outRate), outChannels, true));
  }
  converted_.clear();
  converter_->convert(frames, converted_);
  // When the conversion yields no samples, no empty buffer is queued.
  if (converted_.empty()) return;
  auto buffer = CMSampleBuffer::make(outputDescription_, std::span<const float>(converted_));
  if (!buffer) return;

  // The job shares ownership of the output and its connection, so a detach() before it runs does
  // not take them away. mutex_ is held during this call and the model takes its delivery lock
  // inside it, so the two must not be locked the other way round. The buffer is moved out when the
  // job runs, which makes the job good for one run.
  model_->dispatchDelivery(*queue_, [self = shared_from_this(), connection = connection_,
                                     delegate = delegate_, buffer = std::move(buffer)]() mutable {
    // The delegate may be gone by the time its queue gets here; then the buffer is dropped.
    const auto receiver = delegate.lock();
    if (!receiver) return;
    try {
      receiver->captureOutput(*self, std::move(buffer), *connection);
    } catch (...) {
      // A delegate must not throw; if one does, the queue and the next buffers go on regardless.
    }
  });
}

}  // namespace platform
