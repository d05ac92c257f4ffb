/*
 * Takes interleaved float frames from a capture session, converts them to the requested rate and
 * channel count, and queues the result for a delegate. Settings are parsed into a format first,
 * and deliver() fills whatever they leave open from the incoming stream. One mutex guards
 * settings, delegate, connection and converter, because the session's stream and the client reach
 * them from different threads. Frames get through only while the output is attached and has both a
 * queue and a living delegate.
 */
#include "Platform/Audio/BackendAudioDataOutput.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/CaptureLayerFaults.hpp"

namespace platform {

namespace {

// Gives nullopt for an absent key, which leaves the choice to the device, and throws for a value
// that is present but unusable.
std::optional<std::uint32_t> positiveCount(const AVCaptureAudioSettings& settings, std::string_view key) {
  const auto found = settings.find(key);
  if (found == settings.end()) return std::nullopt;
  const auto number = settingNumber(found->second);
  // Written as a negated comparison so that NaN is refused too. The upper bound must be tested
  // before the cast below, since converting a double that does not fit the integer type is
  // undefined.
  if (!number || !(*number >= 1.0) || *number > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    throw std::invalid_argument("audio data output: " + std::string(key) + " must be a positive number");
  }
  // Drops a fraction: 44100.7 becomes 44100.
  return static_cast<std::uint32_t>(*number);
}

}  // namespace

CaptureOutputFormat CaptureOutputFormat::parse(const AVCaptureAudioSettings& settings) {
  // A missing format key is accepted; only a key that names something other than linear PCM is
  // refused.
  if (const auto format = settings.find(AVFormatIDKey); format != settings.end()) {
    const auto id = settingNumber(format->second);
    if (!id || *id != static_cast<double>(kAudioFormatLinearPCM)) {
      throw std::invalid_argument("audio data output: only linear PCM can be delivered");
    }
  }
  return CaptureOutputFormat{positiveCount(settings, AVSampleRateKey), positiveCount(settings, AVNumberOfChannelsKey)};
}

BackendAudioDataOutput::BackendAudioDataOutput(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

AVCaptureAudioSettings BackendAudioDataOutput::audioSettings() const {
  const std::lock_guard lock(mutex_);
  return settings_;
}

void BackendAudioDataOutput::setAudioSettings(const AVCaptureAudioSettings& settings) {
  // Parsed before the lock and before any member changes, so settings that throw leave the
  // previous ones in force.
  const auto format = CaptureOutputFormat::parse(settings);
  const std::lock_guard lock(mutex_);
  settings_ = settings;
  format_ = format;
  // The next deliver() builds a converter for the new format.
  converter_.reset();
}

void BackendAudioDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate, DispatchQueue* queue) {
  const std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = queue;
}

std::shared_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> BackendAudioDataOutput::sampleBufferDelegate() const {
  const std::lock_guard lock(mutex_);
  return delegate_.lock();
}

DispatchQueue* BackendAudioDataOutput::sampleBufferCallbackQueue() const {
  const std::lock_guard lock(mutex_);
  return queue_;
}

bool BackendAudioDataOutput::attach() {
  const std::lock_guard lock(mutex_);
  // A second attach is refused and leaves the existing connection as it was.
  if (connection_) return false;
  connection_ = std::make_shared<AVCaptureConnection>();
  converter_.reset();
  return true;
}

void BackendAudioDataOutput::detach() {
  const std::lock_guard lock(mutex_);
  connection_.reset();
}

bool BackendAudioDataOutput::isAttached() const {
  const std::lock_guard lock(mutex_);
  return static_cast<bool>(connection_);
}

void BackendAudioDataOutput::resetStream() {
  const std::lock_guard lock(mutex_);
  converter_.reset();
}

void BackendAudioDataOutput::deliver(std::span<const float> frames, std::uint32_t channels, std::uint32_t sampleRate) {
  if (channels == 0 || sampleRate == 0) return;
  const std::lock_guard lock(mutex_);
  // Frames that nobody can receive are dropped before conversion, so they leave no trace in the
  // converter.
  if (!connection_ || queue_ == nullptr || delegate_.expired()) return;
  // Unset values follow the device: with 48000 Hz stereo coming in and settings that give only one
  // channel, the output is 48000 Hz mono.
  const std::uint32_t outRate = format_.sampleRate.value_or(sampleRate);
  const std::uint32_t outChannels = format_.channels.value_or(channels);
  // The converter is kept from one delivery to the next as long as all four numbers match, so a
  // continuous stream runs through a single converter. A change in any of them replaces it
  // together with the description made for it.
  if (!converter_ || converter_->inputRate() != sampleRate || converter_->inputChannels() != channels ||
      converter_->outputRate() != outRate || converter_->outputChannels() != outChannels) {
    converter_.emplace(sampleRate, channels, outRate, outChannels);
    outputDescription_ = CMAudioFormatDescription::make(
        makeLinearPCMDescription(PCMSampleType::float32, static_cast<double>(outRate), outChannels, true));
  }
  converted_.clear();
  converter_->convert(frames, converted_);
  // A hand-over may yield no output frames, and then no buffer is queued.
  if (converted_.empty()) return;
  auto buffer = CMSampleBuffer::make(outputDescription_, std::span<const float>(converted_));
  if (!buffer) return;
  if (auto& faults = backend_->faultPlan(); faults.anyPlanned() && faults.check(CaptureLayerFaults::readOnlyBufferList)) {
    buffer = CMSampleBuffer::makeWithReadOnlyBufferList(*buffer);
  }

  // The closure owns the output, the connection and the buffer, so a buffer already queued stays
  // valid after detach() or a change of delegate and still goes to the delegate captured here.
  // Dispatching under mutex_ keeps buffers in the order they were converted.
  backend_->deliveries().dispatch(*queue_, [self = shared_from_this(), connection = connection_,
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
