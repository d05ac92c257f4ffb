#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/CaptureFormatConverter.hpp"

namespace platform {

class AudioBackend;

// The output settings an audio data output can deliver, read from a settings dictionary: linear
// PCM only, a positive rate and channel count where they are given (absent: the device's own).
struct CaptureOutputFormat {
  std::optional<std::uint32_t> sampleRate;
  std::optional<std::uint32_t> channels;

  // Throws std::invalid_argument for settings no output can deliver.
  static CaptureOutputFormat parse(const AVCaptureAudioSettings& settings);
};

// An audio data output over the backend. Its session hands it the device's native frames; it
// converts them to its settings (CaptureFormatConverter) and queues one sample buffer per
// hand-over on the delegate's queue, through the backend's DeliveryTracker.
class BackendAudioDataOutput final : public AVCaptureAudioDataOutput,
                                     public std::enable_shared_from_this<BackendAudioDataOutput> {
 public:
  explicit BackendAudioDataOutput(std::shared_ptr<AudioBackend> backend);

  AVCaptureAudioSettings audioSettings() const override;
  void setAudioSettings(const AVCaptureAudioSettings& settings) override;
  void setSampleBufferDelegate(std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate,
                               DispatchQueue* queue) override;
  std::shared_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> sampleBufferDelegate() const override;
  DispatchQueue* sampleBufferCallbackQueue() const override;

  // The session side. An output belongs to at most one session at a time.
  bool attach();
  void detach();
  bool isAttached() const;
  // The stream starts over: no frame of an earlier stream reaches into the next.
  void resetStream();
  // Converts whole interleaved frames of the device's format and queues the buffer for the delegate.
  void deliver(std::span<const float> frames, std::uint32_t channels, std::uint32_t sampleRate);

 private:
  const std::shared_ptr<AudioBackend> backend_;
  mutable std::mutex mutex_;
  AVCaptureAudioSettings settings_;
  CaptureOutputFormat format_;
  std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate_;
  DispatchQueue* queue_ = nullptr;
  std::shared_ptr<AVCaptureConnection> connection_;
  std::optional<CaptureFormatConverter> converter_;
  // The converter's output format, made with it once instead of with every buffer.
  std::shared_ptr<const CMAudioFormatDescription> outputDescription_;
  std::vector<float> converted_;
};

}  // namespace platform
