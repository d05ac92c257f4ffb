#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"

namespace platform {

class SimulatedAudioModel;

// A capture session of the simulated capture layer: at most one device input and any number of
// audio data outputs. While it runs, the frames the hardware hands it for its input's device go to
// every output. Its lock is held while frames are handed to the outputs' queues and while the
// running state changes, so once stopRunning has returned no further buffer is queued.
class SimulatedCaptureSession final : public AVCaptureSession,
                                      public std::enable_shared_from_this<SimulatedCaptureSession> {
 public:
  explicit SimulatedCaptureSession(std::shared_ptr<SimulatedAudioModel> model);
  ~SimulatedCaptureSession() override;

  std::vector<std::shared_ptr<AVCaptureInput>> inputs() const override;
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs() const override;
  bool canAddInput(const std::shared_ptr<AVCaptureInput>& input) const override;
  void addInput(const std::shared_ptr<AVCaptureInput>& input) override;
  void removeInput(const std::shared_ptr<AVCaptureInput>& input) override;
  bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const override;
  void addOutput(const std::shared_ptr<AVCaptureOutput>& output) override;
  void removeOutput(const std::shared_ptr<AVCaptureOutput>& output) override;
  void startRunning() override;
  void stopRunning() override;
  bool isRunning() const override { return running_.load(); }

  // The UID of the device whose input the session holds, if any.
  std::optional<std::string> inputDeviceUID() const;
  // The hardware's frames of one device; ignored unless the session runs with that device's input.
  void deliverNative(std::string_view uid, std::span<const float> frames, std::uint32_t channels,
                     std::uint32_t sampleRate);
  void postRuntimeError(std::shared_ptr<NSError> error);

 private:
  bool canAddInputLocked(const std::shared_ptr<AVCaptureInput>& input) const;
  bool canAddOutputLocked(const std::shared_ptr<AVCaptureOutput>& output) const;
  void post(const char* name);

  const std::shared_ptr<SimulatedAudioModel> model_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AVCaptureInput>> inputs_;
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs_;
  std::atomic<bool> running_{false};
};

}  // namespace platform
