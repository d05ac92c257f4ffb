/*
 * Captures system audio through ScreenCaptureKit. A start asks for the shareable content, filters
 * the first display without the excluded applications, makes a stream, adds a screen and an audio
 * output and starts it. Completion turns the platform's callbacks into blocking waits, and
 * operationMutex_ is held throughout each start or stop. Sample callbacks use audioMutex_ instead,
 * so they keep flowing during those waits. Audio is converted to samples, gathered into chunks and
 * sent to subscribers while the running flag is set.
 */
#include "Capturing/SystemAudioCapture/SCKAudioCapture.hpp"

#include <any>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "Extensions/ErrorReporter.hpp"
#include "Platform/Audio/NSErrorException.hpp"
#include "Platform/Foundation/NSThread.hpp"
#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"
#include "TovraAudioProcessing/AudioProcessing.hpp"
#include "TovraLogger/TovraLogger.hpp"
#include "TovraMicrophoneCapture/ArrayDescription.hpp"

namespace tovra {

namespace {

using Error = SCKAudioCapture::SystemAudioCaptureError;

namespace Messages {
constexpr std::string_view preparing = "Preparing system audio capture";
constexpr std::string_view settingDisplays = "Setting displays and available content";
constexpr std::string_view noContent = "No content available. Screen recording permission status: ";
constexpr std::string_view authorized = "authorized";
constexpr std::string_view denied = "denied";
constexpr std::string_view addingConfiguration = "Adding stream configuration";
// Output messages are built as prefix, output type, suffix, so the spaces at the ends of these
// pieces matter.
constexpr std::string_view adding = "Adding ";
constexpr std::string_view streamOutput = " stream output";
constexpr std::string_view problemAdding = "Problem with adding ";
constexpr std::string_view outputProblemSuffix = " stream output: ";
constexpr std::string_view outputStackSuffix = " stream output - stack trace: ";
constexpr std::string_view starting = "Starting system audio capture";
constexpr std::string_view captureProblem = "Problem with system audio capture: ";
constexpr std::string_view captureStack = "Problem with system audio capture - stack trace: ";
constexpr std::string_view stopping = "Stopping system audio capture";
constexpr std::string_view notRunningButStreaming =
    "System audio capture is not running, but it's trying to stream this data: ";
// A refusal that came without an error object.
constexpr std::string_view noError = "nil";
}  // namespace Messages

void log(std::string_view message, LogLevel level, TovraProcess process = TovraProcess::systemAudioCapture) {
  TovraLogger::shared().log(message, level, process);
}

std::string stackList() { return ArrayDescription::of(platform::NSThread::callStackSymbols()); }

std::string describe(const std::shared_ptr<platform::NSError>& error) {
  return error ? error->description() : std::string(Messages::noError);
}

// The platform's settings for the audio side, made once; the stream configuration reads the rate and
// the channel count from here.
const platform::AVAudioSettings& audioSettings() {
  static const platform::AVAudioSettings settings{
      {std::string(platform::AVSampleRateKey), SCKAudioCapture::Constants::sampleRate},
      {std::string(platform::AVNumberOfChannelsKey), SCKAudioCapture::Constants::channelCount},
      {std::string(platform::AVFormatIDKey), platform::kAudioFormatLinearPCM},
  };
  return settings;
}

// The pointer form of any_cast gives null instead of throwing when the type differs. The match is
// exact: a setting stored as a plain int would give nullopt here, and the caller would keep the
// configuration's own value.
std::optional<std::int64_t> integerSetting(std::string_view key) {
  const auto found = audioSettings().find(key);
  if (found == audioSettings().end()) return std::nullopt;
  if (const auto* value = std::any_cast<std::int64_t>(&found->second)) return *value;
  return std::nullopt;
}

// Compares whole bundle identifiers, case included, so a helper with a longer identifier is not
// covered by its parent's entry.
bool isExcluded(const platform::SCRunningApplication& application) {
  const std::string identifier = application.bundleIdentifier().value_or(std::string());
  for (const auto excluded : SCKAudioCapture::Constants::excludedApplications) {
    if (identifier == excluded) return true;
  }
  return false;
}

// Waits for a completion that runs on another thread; the shared state outlives whichever side
// finishes last.
template <typename Value>
class Completion {
 public:
  // The future is taken here because a promise gives it out only once.
  Completion() : promise_(std::make_shared<std::promise<Value>>()), future_(promise_->get_future()) {}

  template <typename... Args>
  auto handler() {
    // The handler shares ownership of the promise, so it stays valid wherever the platform keeps
    // it. It must run at most once, as a second set_value throws. The arguments fill Value by
    // position, so its fields must follow the order of the completion's parameters.
    return [promise = promise_](Args... args) { promise->set_value(Value{std::move(args)...}); };
  }
  // Blocks until the handler has run, and may be called once, since get() empties the future.
  Value wait() { return future_.get(); }

 private:
  // Must stay declared before future_, which is initialised from it.
  std::shared_ptr<std::promise<Value>> promise_;
  std::future<Value> future_;
};

// Field order matches the content completion: content first, then error.
struct ContentResult {
  std::shared_ptr<platform::SCShareableContent> content;
  std::shared_ptr<platform::NSError> error;
};

struct StreamResult {
  std::shared_ptr<platform::NSError> error;
};

}  // namespace

// The global queue can run callbacks at the same time; audioMutex_ in stream() keeps the audio
// handling to one buffer at a time.
std::shared_ptr<SCKAudioCapture> SCKAudioCapture::create(std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit,
                                                         std::shared_ptr<ErrorReporter> reporter) {
  return create(std::move(screenCaptureKit), std::move(reporter), platform::DispatchQueue::global());
}

std::shared_ptr<SCKAudioCapture> SCKAudioCapture::create(std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit,
                                                         std::shared_ptr<ErrorReporter> reporter,
                                                         platform::DispatchQueue& sampleHandlerQueue) {
  // The object must be owned by a shared_ptr, because addStreamOutput() calls shared_from_this(),
  // which throws without one.
  return std::make_shared<SCKAudioCapture>(Token{}, std::move(screenCaptureKit), std::move(reporter),
                                           sampleHandlerQueue);
}

SCKAudioCapture::SCKAudioCapture(Token, std::shared_ptr<platform::ScreenCaptureKit> screenCaptureKit,
                                 std::shared_ptr<ErrorReporter> reporter, platform::DispatchQueue& sampleHandlerQueue)
    : screenCaptureKit_(std::move(screenCaptureKit)), reporter_(std::move(reporter)),
      sampleHandlerQueue_(sampleHandlerQueue) {}

// Width, height and frame interval concern the screen output, which the stream carries beside the
// audio. The rate and channel count come from audioSettings() and fall back to the configuration's
// own values when a setting is absent or of another type.
platform::SCStreamConfiguration SCKAudioCapture::streamConfiguration() {
  platform::SCStreamConfiguration configuration;
  configuration.setWidth(Constants::frameWidth);
  configuration.setHeight(Constants::frameHeight);
  configuration.setMinimumFrameInterval(
      platform::CMTimeMake(Constants::frameIntervalValue, Constants::frameIntervalTimescale));
  configuration.setCapturesAudio(true);
  configuration.setSampleRate(integerSetting(platform::AVSampleRateKey).value_or(configuration.sampleRate()));
  configuration.setChannelCount(integerSetting(platform::AVNumberOfChannelsKey).value_or(configuration.channelCount()));
  return configuration;
}

// Waits for a start or stop in progress, since both hold this mutex to their end. The returned
// pointer stays usable after a later start has replaced the stream.
std::shared_ptr<platform::SCStream> SCKAudioCapture::currentStream() const {
  const std::lock_guard lock(operationMutex_);
  return stream_;
}

std::shared_ptr<platform::SCShareableContent> SCKAudioCapture::availableContent() const {
  const std::lock_guard lock(operationMutex_);
  return availableContent_;
}

// The outputs need the stream that prepareCapture() makes, and they are added before it starts.
// Whichever step throws ends the start there, with the running flag not yet raised.
void SCKAudioCapture::startCapturing() {
  const std::lock_guard lock(operationMutex_);
  prepareCapture();
  addStreamOutput(platform::SCStreamOutputType::screen);
  addStreamOutput(platform::SCStreamOutputType::audio);
  startStreamCapture();
}

void SCKAudioCapture::prepareCapture() {
  // Asks handleAudio() to describe the first audio buffer after this point.
  logBufferInfo_.store(true);

  Completion<ContentResult> request;
  // The two flags leave out desktop windows and windows that are off screen. The platform answers
  // on another thread, so this one can block in wait().
  screenCaptureKit_->getShareableContentExcludingDesktopWindows(
      true, true,
      request.handler<std::shared_ptr<platform::SCShareableContent>, std::shared_ptr<platform::NSError>>());
  auto [content, error] = request.wait();
  if (error) {
    // Error codes are unique only within their domain, so both are compared. A user's refusal
    // becomes accessDenied; other platform errors travel on unchanged inside an NSErrorException.
    if (error->domain == platform::SCStreamErrorDomain && error->code == platform::SCStreamErrorUserDeclined) {
      platform::throwError(Error::accessDenied);
    }
    throw platform::NSErrorException(std::move(error));
  }
  availableContent_ = std::move(content);

  log(Messages::preparing, LogLevel::info);
  // Checked before the stream is made, so a start during a running capture throws and leaves the
  // live stream_ in place.
  if (isRunning_.load()) platform::throwError(Error::alreadyRunning);
  log(Messages::settingDisplays, LogLevel::info);

  if (!availableContent_) {
    std::string message(Messages::noContent);
    // This call reports the permission without prompting the user. Its answer affects just the
    // text of the message; noContentAvailable is thrown either way.
    message += screenCaptureKit_->CGPreflightScreenCaptureAccess() ? Messages::authorized : Messages::denied;
    if (reporter_) reporter_->captureMessage(message);
    platform::throwError(Error::noContentAvailable);
  }
  const auto& displays = availableContent_->displays();
  // The filter below takes displays.front(), which needs at least one display.
  if (displays.empty()) platform::throwError(Error::noDisplaysAvailable);

  std::vector<std::shared_ptr<platform::SCRunningApplication>> excluded;
  for (const auto& application : availableContent_->applications()) {
    if (application && isExcluded(*application)) excluded.push_back(application);
  }

  log(Messages::addingConfiguration, LogLevel::info);
  // Covers the first display and every application on it except the excluded ones; the empty list
  // means that no window is an exception to that.
  auto filter = std::make_shared<platform::SCContentFilter>(displays.front(), std::move(excluded),
                                                            std::vector<std::shared_ptr<platform::SCWindow>>{});
  // The object hands itself over as a weak pointer because it already owns the stream through
  // stream_.
  stream_ = screenCaptureKit_->makeStream(std::move(filter), streamConfiguration(), weak_from_this());
}

// Needs the stream from prepareCapture(). A refusal is logged twice, once with the platform's
// error and once with the call stack, before captureFailed ends the start.
void SCKAudioCapture::addStreamOutput(platform::SCStreamOutputType type) {
  const std::string typeText(platform::description(type));
  log(std::string(Messages::adding) + typeText + std::string(Messages::streamOutput), LogLevel::info);
  std::shared_ptr<platform::NSError> error;
  if (stream_->addStreamOutput(shared_from_this(), type, sampleHandlerQueue_, &error)) return;
  log(std::string(Messages::problemAdding) + typeText + std::string(Messages::outputProblemSuffix) + describe(error),
      LogLevel::error);
  log(std::string(Messages::problemAdding) + typeText + std::string(Messages::outputStackSuffix) + stackList(),
      LogLevel::error);
  platform::throwError(Error::captureFailed);
}

void SCKAudioCapture::startStreamCapture() {
  log(Messages::starting, LogLevel::info);
  Completion<StreamResult> start;
  stream_->startCapture(start.handler<std::shared_ptr<platform::NSError>>());
  const auto [error] = start.wait();
  if (!error) {
    // Raised only once the platform has confirmed the start. Audio that arrives earlier is logged
    // and dropped by handleAudio().
    isRunning_.store(true);
    return;
  }
  log(std::string(Messages::captureProblem) + describe(error), LogLevel::error);
  log(std::string(Messages::captureStack) + stackList(), LogLevel::error);
  platform::throwError(Error::captureFailed);
}

// If the platform reports an error, the running flag stays set, so the stop can be tried again.
// After a successful stop stream_ is kept until the next start replaces it.
void SCKAudioCapture::stopCapturing() {
  const std::lock_guard lock(operationMutex_);
  if (!isRunning_.load() || !stream_) platform::throwError(Error::notRunning);
  log(Messages::stopping, LogLevel::info);
  Completion<StreamResult> stop;
  stream_->stopCapture(stop.handler<std::shared_ptr<platform::NSError>>());
  auto [error] = stop.wait();
  if (error) throw platform::NSErrorException(std::move(error));
  isRunning_.store(false);
}

void SCKAudioCapture::stream(platform::SCStream& /*stream*/, const platform::CMSampleBufferRef& sampleBuffer,
                             platform::SCStreamOutputType type) {
  // Screen frames only exist because the platform wants a screen output; they cost nothing here.
  if (type != platform::SCStreamOutputType::audio) return;
  // Not operationMutex_: a start or stop holds that one while it waits for the platform, and
  // callbacks would be stuck until it finished.
  const std::lock_guard lock(audioMutex_);
  if (sampleBuffer) {
    handleAudio(*sampleBuffer);
  } else {
    // An empty buffer also uses up the request for a description, so the next real one is not
    // described.
    logBufferInfo_.store(false);
  }
}

void SCKAudioCapture::handleAudio(const platform::CMSampleBuffer& sampleBuffer) {
  // Taken and cleared at once: whatever happens to this buffer, a start made meanwhile still gets
  // its next buffer described.
  const bool describeBuffer = logBufferInfo_.exchange(false);

  // Conversion errors reach the reporter through the callback while the call runs; an empty result
  // then just ends the work on this buffer.
  const auto samples = AudioProcessing::capturedSamples(sampleBuffer, describeBuffer, [this](const auto& error) {
    if (reporter_) reporter_->captureConversionError(error);
  });
  if (!samples) return;

  try {
    // Checked after the conversion because the warning lists the samples themselves.
    if (!isRunning_.load()) {
      log(std::string(Messages::notRunningButStreaming) + ArrayDescription::of(*samples), LogLevel::warning);
      return;
    }
    // audioBuffer_ carries state from one buffer to the next, which is why stream() holds
    // audioMutex_ here. A subscriber that throws costs the remaining chunks of this buffer.
    for (const auto& chunk : audioBuffer_.addAndGetAllSamples(*samples)) audioBufferStream_.send(chunk);
  } catch (const std::exception& error) {
    // Only a subscriber that breaks its promise not to throw gets here; capture goes on.
    log(error.what(), LogLevel::error);
  } catch (...) {
  }
}

}  // namespace tovra
