#pragma once

// Our stand-in for ScreenCaptureKit: what screen capture can see (displays and running
// applications), a content filter, a stream configuration, and a stream whose outputs deliver
// sample buffers on a dispatch queue. The stream's audio is what the backend's default output
// device plays, opened as a loopback stream in the configured rate and channel count; its screen
// output delivers tiny frames at the configured minimum interval, so that a consumer has something
// to drop. Everything is written over AudioBackend, so it agrees with the other stand-ins.
//
// Planned failures (FaultPlan of the backend; subject in parentheses):
//   "getShareableContent"  (empty)       an error fault completes with that error; a null error
//                                        completes with neither content nor error
//   "addStreamOutput"      (type text)   the output is refused with the fault's error
//   "startCapture"         (empty)       the start completes with the fault's error
//   "stopCapture"          (empty)       the stop completes with the fault's error; the stream runs on

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/NSError.hpp"
#include "Platform/Foundation/NSObject.hpp"
#include "Platform/Media/CMTime.hpp"
#include "Platform/Media/CoreMedia.hpp"

namespace platform {

class AudioBackend;
class DispatchQueue;
class SCStream;

inline constexpr std::string_view SCStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

// The codes of SCStreamErrorDomain that this stand-in gives.
enum SCStreamErrorCode : long {
  SCStreamErrorUserDeclined = -3801,
  SCStreamErrorFailedToStart = -3802,
  SCStreamErrorAttemptToStartStreamState = -3807,
  SCStreamErrorAttemptToStopStreamState = -3808,
  SCStreamErrorFailedToStartAudioCapture = -3818,
};

// A new error of SCStreamErrorDomain with the text people see for that code.
std::shared_ptr<NSError> makeSCStreamError(SCStreamErrorCode code);

enum class SCStreamOutputType { screen = 0, audio = 1, microphone = 2 };

// "screen", "audio", and "custom" for every other type.
std::string_view description(SCStreamOutputType type) noexcept;

class SCDisplay : public NSObject {
 public:
  SCDisplay(std::uint32_t displayID, std::uint32_t width, std::uint32_t height) noexcept
      : displayID_(displayID), width_(width), height_(height) {}
  std::uint32_t displayID() const noexcept { return displayID_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }

 private:
  std::uint32_t displayID_;
  std::uint32_t width_;
  std::uint32_t height_;
};

class SCRunningApplication : public NSObject {
 public:
  SCRunningApplication(std::int32_t processID, std::string applicationName,
                       std::optional<std::string> bundleIdentifier)
      : processID_(processID), applicationName_(std::move(applicationName)),
        bundleIdentifier_(std::move(bundleIdentifier)) {}
  std::int32_t processID() const noexcept { return processID_; }
  const std::string& applicationName() const noexcept { return applicationName_; }
  // Absent for an application that has none.
  const std::optional<std::string>& bundleIdentifier() const noexcept { return bundleIdentifier_; }

 private:
  std::int32_t processID_;
  std::string applicationName_;
  std::optional<std::string> bundleIdentifier_;
};

// Windows are listed only to be excepted from a filter; nothing here describes them further.
class SCWindow : public NSObject {};

// What screen capture can see at the time of the request, in the backend's order.
class SCShareableContent : public NSObject {
 public:
  // Exactly one of the two is set, except for a request that the platform answers with neither.
  using CompletionHandler = std::function<void(std::shared_ptr<SCShareableContent>, std::shared_ptr<NSError>)>;

  SCShareableContent(std::vector<std::shared_ptr<SCDisplay>> displays,
                     std::vector<std::shared_ptr<SCRunningApplication>> applications)
      : displays_(std::move(displays)), applications_(std::move(applications)) {}

  const std::vector<std::shared_ptr<SCDisplay>>& displays() const noexcept { return displays_; }
  const std::vector<std::shared_ptr<SCRunningApplication>>& applications() const noexcept { return applications_; }
  // No window is offered: the stand-in captures no window content.
  const std::vector<std::shared_ptr<SCWindow>>& windows() const noexcept { return windows_; }

 private:
  std::vector<std::shared_ptr<SCDisplay>> displays_;
  std::vector<std::shared_ptr<SCRunningApplication>> applications_;
  std::vector<std::shared_ptr<SCWindow>> windows_;
};

// One display, less the content of the excluded applications (except the excepted windows).
class SCContentFilter : public NSObject {
 public:
  SCContentFilter(std::shared_ptr<SCDisplay> display,
                  std::vector<std::shared_ptr<SCRunningApplication>> excludingApplications,
                  std::vector<std::shared_ptr<SCWindow>> exceptingWindows)
      : display_(std::move(display)), excludedApplications_(std::move(excludingApplications)),
        exceptedWindows_(std::move(exceptingWindows)) {}

  const std::shared_ptr<SCDisplay>& display() const noexcept { return display_; }
  const std::vector<std::shared_ptr<SCRunningApplication>>& excludedApplications() const noexcept {
    return excludedApplications_;
  }
  const std::vector<std::shared_ptr<SCWindow>>& exceptedWindows() const noexcept { return exceptedWindows_; }

 private:
  std::shared_ptr<SCDisplay> display_;
  std::vector<std::shared_ptr<SCRunningApplication>> excludedApplications_;
  std::vector<std::shared_ptr<SCWindow>> exceptedWindows_;
};

// What a stream captures. A stream reads the configuration once, when it is made. Defaults are the
// platform's: a full-HD frame at the display's own pace, no audio, 48 kHz stereo when audio is asked.
class SCStreamConfiguration : public NSObject {
 public:
  std::uint32_t width() const noexcept { return width_; }
  void setWidth(std::uint32_t width) noexcept { width_ = width; }
  std::uint32_t height() const noexcept { return height_; }
  void setHeight(std::uint32_t height) noexcept { height_ = height; }
  // Invalid (the default): as often as the display changes, here once per audio hand-over.
  CMTime minimumFrameInterval() const noexcept { return minimumFrameInterval_; }
  void setMinimumFrameInterval(CMTime interval) noexcept { minimumFrameInterval_ = interval; }
  bool capturesAudio() const noexcept { return capturesAudio_; }
  void setCapturesAudio(bool capturesAudio) noexcept { capturesAudio_ = capturesAudio; }
  std::int64_t sampleRate() const noexcept { return sampleRate_; }
  void setSampleRate(std::int64_t sampleRate) noexcept { sampleRate_ = sampleRate; }
  std::int64_t channelCount() const noexcept { return channelCount_; }
  void setChannelCount(std::int64_t channelCount) noexcept { channelCount_ = channelCount; }
  bool excludesCurrentProcessAudio() const noexcept { return excludesCurrentProcessAudio_; }
  void setExcludesCurrentProcessAudio(bool excludes) noexcept { excludesCurrentProcessAudio_ = excludes; }

 private:
  std::uint32_t width_ = 1920;
  std::uint32_t height_ = 1080;
  CMTime minimumFrameInterval_ = kCMTimeInvalid;
  bool capturesAudio_ = false;
  std::int64_t sampleRate_ = 48'000;
  std::int64_t channelCount_ = 2;
  bool excludesCurrentProcessAudio_ = false;
};

// Receives a stream's sample buffers, on the queue given with the output. Audio buffers hold
// 32-bit float linear PCM in the configured rate and channel count (interleaved); a screen frame is
// a buffer of one sample without an audio format description (its bytes are the pixels).
class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  virtual void stream(SCStream& stream, const CMSampleBufferRef& sampleBuffer, SCStreamOutputType type) = 0;
};

// Told when the stream ends without being stopped; every method is optional.
class SCStreamDelegate {
 public:
  virtual ~SCStreamDelegate() = default;
  virtual void streamDidStopWithError(SCStream& /*stream*/, const std::shared_ptr<NSError>& /*error*/) {}
};

// The entry point of the stand-in over one backend: the shareable-content request, the stream
// factory and the screen-recording preflight.
//
// Completions of the content request and of a stream's start and stop run on `completionQueue`
// (the global queue unless a test picks another), never on the caller's thread during the call.
// The backend and the queue must outlive every pending completion.
class ScreenCaptureKit {
 public:
  explicit ScreenCaptureKit(std::shared_ptr<AudioBackend> backend);
  ScreenCaptureKit(std::shared_ptr<AudioBackend> backend, DispatchQueue& completionQueue);

  // The user's refusal (screen-capture permission denied or restricted, or refused when asked)
  // completes with an error of SCStreamErrorDomain, code SCStreamErrorUserDeclined. While undecided,
  // the user is asked first. Both flags are recorded nowhere: the content has no windows anyway.
  void getShareableContentExcludingDesktopWindows(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                                  SCShareableContent::CompletionHandler completionHandler);

  // A new, stopped stream. The delegate is held weakly, like the outputs.
  std::shared_ptr<SCStream> makeStream(std::shared_ptr<SCContentFilter> filter,
                                       const SCStreamConfiguration& configuration,
                                       std::weak_ptr<SCStreamDelegate> delegate);

  // Whether screen recording is allowed now, without asking anyone.
  bool CGPreflightScreenCaptureAccess() const;

  const std::shared_ptr<AudioBackend>& backend() const noexcept { return backend_; }

 private:
  std::shared_ptr<AudioBackend> backend_;
  DispatchQueue& completionQueue_;
};

}  // namespace platform
