#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "Platform/Audio/AVFoundation.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"
#include "Platform/Foundation/NSObject.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"
#include "Platform/Runtime/PassthroughSubject.hpp"
#include "TovraAudioProcessing/AudioBuffer.hpp"
#include "TovraMicrophoneCapture/AudioCapture.hpp"

namespace platform {
class AudioPlatform;
class NotificationCenter;
class TaskPool;
}  // namespace platform

namespace tovra {

// The microphone as a capture source: one capture session that joins the chosen input device to an
// audio data output, whose buffers arrive on the source's own serial queue "AudioSessionQueue",
// are converted to float samples, cut into chunks and published.
//
// Creation (on the caller's thread) registers the capture notifications, launches the
// permission check as a task of its own and wires the default input device and the output to the
// session. It never fails: a failed configuration is logged and the source keeps what it got.
//
// Ownership: made by create(), which hands it out as a std::shared_ptr and only then makes the source
// the output's delegate. The output holds that delegate weakly, so the source may go while the
// platform still delivers; what is still queued for it is then dropped. The observers keep the
// session and the current-device slot they read alive, not the source. The platform object handed
// in must outlive the source and the tasks it gives to `taskPool`.
//
// Threads:
// - isRunning() is the session's state, read anew on each call from any thread.
// - startCapturing(), stopCapturing() and setCaptureDevice() run on their caller's thread and block
//   while the session starts or stops. Nothing here serialises them with one another.
// - captureOutput() runs on "AudioSessionQueue", one buffer at a time; only that queue touches the
//   sample buffer, and the subscribers of both streams run there.
// - The notification observers run on the platform's main operation queue.
// - logBufferInfo is an atomic flag (set by a start, read and cleared per buffer); the current
//   device is guarded by a mutex held only to copy or replace one pointer.
class MicrophoneAudioCapture final : public platform::NSObject,
                                     public platform::AVCaptureAudioDataOutputSampleBufferDelegate,
                                     public AudioCapture {
 public:
  enum class MicrophoneAudioCaptureError {
    accessDenied,
    alreadyRunning,
    notRunning,
    noDevicesFound,
    captureDeviceNotSet,
    audioInputNotInitialized,
    invalidInput,
    invalidOutput,
  };

  struct Constants {
    static constexpr const char* audioSessionQueueLabel = "AudioSessionQueue";
    static constexpr std::int64_t sampleRate = 48'000;
    static constexpr std::int64_t channelCount = 1;
  };

  // Nothing else is needed: the platform hands down the capture layer, the notification centre the
  // session posts to and the queue that stands for the main operation queue. The permission check
  // runs on `taskPool` (tests pass a pool of their own so that it ends with the test).
  static std::shared_ptr<MicrophoneAudioCapture> create(platform::AudioPlatform& audioPlatform);
  static std::shared_ptr<MicrophoneAudioCapture> create(platform::AudioPlatform& audioPlatform,
                                                        platform::TaskPool& taskPool);

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  MicrophoneAudioCapture(Token, platform::AudioPlatform& audioPlatform, platform::TaskPool& taskPool);
  ~MicrophoneAudioCapture() override;
  MicrophoneAudioCapture(const MicrophoneAudioCapture&) = delete;
  MicrophoneAudioCapture& operator=(const MicrophoneAudioCapture&) = delete;

  // AudioCapture
  platform::PassthroughSubject<Chunk>& audioBufferStream() override { return audioBufferStream_; }
  platform::PassthroughSubject<AudioProcessingError>& errorStream() override { return errorStream_; }
  bool isRunning() const override;
  // Marks the next buffer to be described in the log (also when the start fails), then starts the
  // session. Throws alreadyRunning while it runs.
  void startCapturing() override;
  // Throws notRunning, without a log line, when the session does not run.
  void stopCapturing() override;

  // Whether the user allows microphone capture; asks the user while that is undecided. The answer
  // comes through `completion`, on whichever thread the platform answers on; no thread waits for it.
  // Nothing is cached: every call asks the platform again.
  void isAuthorized(std::function<void(bool)> completion) const;

  // Makes the device the session's only input. Throws the platform's error unchanged when the device
  // cannot be locked, audioInputNotInitialized when no input can be made of it (the device is
  // unlocked again and the session keeps its inputs), invalidInput when the session refuses the new
  // input (the session is then left without any input, and the current device stays what it was).
  // Works while the session runs. Throws std::invalid_argument for a null device.
  void setCaptureDevice(const std::shared_ptr<platform::AVCaptureDevice>& device);

  // The stored output settings. The output is given them once, during construction; a later change
  // stays here and does not reach the output.
  const platform::AVCaptureAudioSettings& audioSettings() const noexcept { return audioSettings_; }
  platform::AVCaptureAudioSettings& audioSettings() noexcept { return audioSettings_; }
  void setAudioSettings(platform::AVCaptureAudioSettings settings) { audioSettings_ = std::move(settings); }

  // AVCaptureAudioDataOutputSampleBufferDelegate; lets nothing escape.
  void captureOutput(platform::AVCaptureOutput& output, std::shared_ptr<const platform::CMSampleBuffer> sampleBuffer,
                     platform::AVCaptureConnection& connection) override;

 private:
  // The device whose input was added last; shared with the disconnection observer on the main queue.
  class CaptureDeviceSlot {
   public:
    std::shared_ptr<platform::AVCaptureDevice> get() const;
    void set(std::shared_ptr<platform::AVCaptureDevice> device);

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::AVCaptureDevice> device_;
  };

  void configureAudioInput();
  void addNotificationObservers();
  void launchPermissionCheck();
  void publish(std::span<const float> samples);

  platform::AVFoundation& avFoundation_;
  platform::NotificationCenter& notificationCenter_;
  platform::DispatchQueue& mainOperationQueue_;
  platform::TaskPool& taskPool_;

  std::shared_ptr<platform::AVCaptureSession> captureSession_;
  std::shared_ptr<CaptureDeviceSlot> captureDevice_;
  platform::DispatchQueue audioSessionQueue_;
  std::shared_ptr<platform::AVCaptureAudioDataOutput> audioOutput_;
  std::atomic<bool> logBufferInfo_{false};
  AudioBuffer audioBuffer_;
  platform::PassthroughSubject<Chunk> audioBufferStream_;
  platform::PassthroughSubject<AudioProcessingError> errorStream_;
  platform::AVCaptureAudioSettings audioSettings_;
  // Whether configuration got as far as the output, which then wants the source as its delegate.
  bool outputAdded_ = false;
};

using MicrophoneAudioCaptureError = MicrophoneAudioCapture::MicrophoneAudioCaptureError;

}  // namespace tovra

template <>
struct platform::ErrorEnumTraits<tovra::MicrophoneAudioCapture::MicrophoneAudioCaptureError> {
  static constexpr std::string_view name = "MicrophoneAudioCaptureError";
  static constexpr std::array<std::string_view, 8> texts{
      "Access to microphone has not been granted by the user",
      "Capture session is already running",
      "Capture session is not running",
      "No audio capture devices found or available",
      "Capture device could not be set",
      "Audio input could not be initialized",
      "Audio capture input is not valid",
      "Audio capture output is not valid",
  };
};

