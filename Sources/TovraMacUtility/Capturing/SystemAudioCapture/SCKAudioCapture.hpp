#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "Capturing/SystemAudioCapture/SystemAudioCapture.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCaptureError.hpp"
#include "Platform/Audio/SCStream.hpp"
#include "Platform/Audio/ScreenCaptureKit.hpp"
#include "Platform/Foundation/NSObject.hpp"
#include "Platform/Runtime/PassthroughSubject.hpp"
#include "TovraAudioProcessing/AudioBuffer.hpp"

namespace platform {
class DispatchQueue;
}

namespace tovra {

class ErrorReporter;

// System audio through screen capture: a capture of the first display, less a few system
// applications, whose audio output (48 kHz, one channel) is converted, cut into chunks and
// published. The screen output is registered too, as the platform wants one, and its frames are
// dropped unread.
//
// Ownership: made by create() and held in a std::shared_ptr; the stream holds the source (its output
// and delegate) only weakly, so releasing the source releases everything and does nothing else.
// The ScreenCaptureKit stand-in and the reporter are kept for the source's life.
//
// Threads:
// - startCapturing() and stopCapturing() block their caller until the platform has completed; a
//   start and a stop of one source never interleave: the second waits until the first has ended.
// - Sample buffers arrive on the handler queue (the global concurrent queue unless told otherwise).
//   Screen frames return at once, before any lock. Audio buffers are handled one at a time, under a
//   lock of their own, in the order the stream hands them over (it hands one output's buffers over
//   one after another); conversion, chunking and the subscribers run there.
// - isRunning() and the buffer-description flag are atomic.
// - Message reports go to the reporter from the handler queue; it never blocks.
class SCKAudioCapture final : public platform::NSObject,
                              public platform::SCStreamOutput,
                              public platform::SCStreamDelegate,
                              public SystemAudioCapture,
                              public std::enable_shared_from_this<SCKAudioCapture> {
 public:
  using SystemAudioCaptureError = tovra::SystemAudioCaptureError;

  struct Constants {
    static constexpr std::int64_t sampleRate = 48'000;
    static constexpr std::int64_t channelCount = 1;
    static constexpr std::uint32_t frameWidth = 2;
    static constexpr std::uint32_t frameHeight = 2;
    // At most one video frame a second.
    static constexpr std::int64_t frameIntervalValue = 1;
    static constexpr std::int32_t frameIntervalTimescale = 1;
    // Applications left out of the capture, by bundle identifier; the empty text takes in every
    // application without one.
    static constexpr std::array<std::string_view, 6> excludedApplications{
        "",
        "com.apple.dock",
        "com.apple.controlcenter",
        "com.apple.notificationcenterui",
        "com.apple.systemuiserver",
        "com.apple.WindowManager",
    };
  };

  static std::shared_ptr<SCKAudioCapture> create(std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit,
                                                 std::shared_ptr<ErrorReporter> reporter);
  // The same with another queue for the sample buffers (tests); it must outlive the source's stream.
  static std::shared_ptr<SCKAudioCapture> create(std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit,
                                                 std::shared_ptr<ErrorReporter> reporter,
                                                 platform::DispatchQueue& sampleHandlerQueue);

  ~SCKAudioCapture() override = default;
  SCKAudioCapture(const SCKAudioCapture&) = delete;
  SCKAudioCapture& operator=(const SCKAudioCapture&) = delete;

  // AudioCapture
  platform::PassthroughSubject<Chunk>& audioBufferStream() override { return audioBufferStream_; }
  platform::PassthroughSubject<AudioProcessingError>& errorStream() override { return errorStream_; }
  bool isRunning() const override { return isRunning_.load(); }
  // Content request, filter and stream, the two outputs, the stream start. Throws
  // SystemAudioCaptureError, or platform::NSErrorException with the content request's own error.
  // Nothing is undone after a failure.
  void startCapturing() override;
  // Throws notRunning (nothing logged) or platform::NSErrorException with the stop's error.
  void stopCapturing() override;

  // SCStreamOutput; lets nothing escape.
  void stream(platform::SCStream& stream, const platform::CMSampleBufferRef& sampleBuffer,
              platform::SCStreamOutputType type) override;

  // The stream of the last start that got that far, and the last content; for whoever checks.
  std::shared_ptr<platform::SCStream> currentStream() const;
  std::shared_ptr<platform::SCShareableContent> availableContent() const;

  // A new configuration each time: 2 by 2 pixels, one frame a second, audio at 48 kHz on one channel.
  static platform::SCStreamConfiguration streamConfiguration();

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  SCKAudioCapture(Token, std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit,
                  std::shared_ptr<ErrorReporter> reporter, platform::DispatchQueue& sampleHandlerQueue);

 private:
  void prepareCapture();
  void addStreamOutput(platform::SCStreamOutputType type);
  void startStreamCapture();
  void handleAudio(const platform::CMSampleBuffer& sampleBuffer);

  const std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit_;
  const std::shared_ptr<ErrorReporter> reporter_;
  platform::DispatchQueue& sampleHandlerQueue_;

  // A start and a stop of this source hold it throughout; it guards stream_ and availableContent_.
  mutable std::mutex operationMutex_;
  std::shared_ptr<platform::SCStream> stream_;
  std::shared_ptr<platform::SCShareableContent> availableContent_;

  platform::PassthroughSubject<Chunk> audioBufferStream_;
  platform::PassthroughSubject<AudioProcessingError> errorStream_;
  std::mutex audioMutex_;  // one audio buffer at a time; guards audioBuffer_
  AudioBuffer audioBuffer_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> logBufferInfo_{false};
};

}  // namespace tovra
