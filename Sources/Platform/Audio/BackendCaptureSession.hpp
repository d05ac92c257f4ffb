#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Audio/AudioBackend.hpp"

namespace platform {

class BackendAudioDataOutput;
class CaptureLayer;

// A capture session over the backend: at most one device input and any number of audio data
// outputs. While it runs with an input it holds one input stream of the backend on the input's
// device, in the device's own format, and hands every delivery to each output, which converts it
// to its settings. Stopping (or removing the input) stops that stream with its barrier, so once
// stopRunning() has returned no further buffer is queued for a delegate.
//
// A runtime failure of the stream is posted as AVCaptureSessionRuntimeErrorNotification with an
// NSError under AVCaptureSessionErrorKey; the session keeps its running state (the stream is over:
// nothing more arrives until it is stopped and started again, or its input is exchanged).
class BackendCaptureSession final : public AVCaptureSession, public std::enable_shared_from_this<BackendCaptureSession> {
 public:
  struct Constants {
    static constexpr const char* errorDomain = "AVFoundationErrorDomain";
    static constexpr long deviceWasDisconnected = -11808;
    static constexpr long mediaServicesWereReset = -11819;
    static constexpr long unknown = -11800;
  };

  explicit BackendCaptureSession(std::shared_ptr<CaptureLayer> layer);
  ~BackendCaptureSession() override;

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
  // Posts AVCaptureSessionRuntimeErrorNotification for this session (an empty userInfo for null).
  void postRuntimeError(std::shared_ptr<NSError> error);

 private:
  using Outputs = std::vector<std::shared_ptr<BackendAudioDataOutput>>;
  // What the stream's callbacks reach, on the backend's thread: the outputs of the moment, replaced
  // whole under a lock of its own, never the session's (stop waits for a callback while holding it).
  struct Sink {
    std::mutex mutex;
    std::shared_ptr<const Outputs> outputs = std::make_shared<const Outputs>();
    std::weak_ptr<BackendCaptureSession> session;
  };

  bool canAddInputLocked(const std::shared_ptr<AVCaptureInput>& input) const;
  bool canAddOutputLocked(const std::shared_ptr<AVCaptureOutput>& output) const;
  void publishOutputsLocked();
  void resetOutputsLocked();
  void openStreamLocked();
  void closeStreamLocked();
  void post(const char* name);

  const std::shared_ptr<CaptureLayer> layer_;
  const std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AVCaptureInput>> inputs_;
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs_;
  std::unique_ptr<BackendStream> stream_;
  std::atomic<bool> running_{false};
};

}  // namespace platform
