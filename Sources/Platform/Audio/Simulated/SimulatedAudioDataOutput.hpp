#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/Simulated/CaptureFormatConverter.hpp"

namespace platform {

class SimulatedAudioModel;

// An audio data output of the simulated capture layer. Its session hands it the device's native
// frames; it converts them to its settings (CaptureFormatConverter) and queues one sample buffer per
// hand-over on the delegate's queue.
class SimulatedAudioDataOutput final : public AVCaptureAudioDataOutput,
                                       public std::enable_shared_from_this<SimulatedAudioDataOutput> {
 public:
  explicit SimulatedAudioDataOutput(std::shared_ptr<SimulatedAudioModel> model);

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
  const std::shared_ptr<SimulatedAudioModel> model_;
  mutable std::mutex mutex_;
  AVCaptureAudioSettings settings_;
  std::optional<std::uint32_t> rate_;      // from the settings; none keeps the device's
  std::optional<std::uint32_t> channels_;  // likewise
  std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate_;
  DispatchQueue* queue_ = nullptr;
  std::shared_ptr<AVCaptureConnection> connection_;
  std::optional<CaptureFormatConverter> converter_;
  // The converter's output format, made with it once instead of with every buffer.
  std::shared_ptr<const CMAudioFormatDescription> outputDescription_;
  std::vector<float> converted_;
};

}  // namespace platform
