#include "Executable/Executable.hpp"

#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "Capturing/AudioDeviceJSON.hpp"
#include "Executable/SentryErrorReporter.hpp"
#include "Extensions/JSONEncoding.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "Streaming/NamedPipeError.hpp"
#include "Streaming/UnixSocketError.hpp"
#include "TovraLogger/TovraLogger.hpp"
#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

namespace tovra {

namespace {

void logLine(std::string_view message, LogLevel level, TovraProcess process) {
  TovraLogger::shared().log(message, level, process);
}

// The configuration the shared instance is made from, set by the entry before the first use.
// Part of the singleton itself: it is read once, by the creation, and refused afterwards.
struct InstanceSetup {
  std::mutex mutex;
  std::optional<Executable::Configuration> configuration;
  bool created = false;
};

InstanceSetup& instanceSetup() {
  static auto* const setup = new InstanceSetup;
  return *setup;
}

// The UnixSocketError a failed send carries; none for any other failure.
std::optional<UnixSocketError> unixSocketError(const std::system_error& failure) noexcept {
  return platform::errorCase<UnixSocketError>(failure.code());
}

}  // namespace

bool Executable::configureInstance(Configuration configuration) {
  auto& setup = instanceSetup();
  const std::lock_guard lock(setup.mutex);
  if (setup.created || setup.configuration) return false;
  setup.configuration = std::move(configuration);
  return true;
}

Executable& Executable::instance() {
  static Executable* const shared = [] {
    auto& setup = instanceSetup();
    Configuration configuration;
    {
      const std::lock_guard lock(setup.mutex);
      setup.created = true;
      if (setup.configuration) configuration = *setup.configuration;
    }
    // A creation that throws (no thread or memory to be had) is tried again by the next use, from
    // the same configuration; it is let go only once it has served.
    auto* made = new Executable(std::move(configuration));
    {
      const std::lock_guard lock(setup.mutex);
      setup.configuration.reset();
    }
    return made;
  }();
  return *shared;
}

std::unique_ptr<Executable> Executable::create(Configuration configuration) {
  return std::unique_ptr<Executable>(new Executable(std::move(configuration)));
}

// The members are made in the order they are declared: the state record, the microphone source,
// the empty subscription map without streamers, the two writers and the device manager. Then the
// other instances are ended, and only then are the pipes set up, the system-audio pipe first.
Executable::Executable(Configuration configuration)
    : audioPlatform_(configuration.audioPlatform ? std::move(configuration.audioPlatform)
                                                 : platform::makeAudioPlatform()),
      errorReporter_(configuration.errorReporter ? std::move(configuration.errorReporter)
                                                 : std::make_shared<SentryErrorReporter>()),
      taskPool_(configuration.taskPool ? *configuration.taskPool : platform::TaskPool::shared()),
      makeSystemAudioSource_(std::move(configuration.makeSystemAudioSource)),
      processTapAvailable_(std::move(configuration.processTapAvailable)),
      state_(ExecutableState::initial()),
      audioCaptureSources_{MicrophoneAudioCapture::create(*audioPlatform_, taskPool_)},
      deviceListWriter_(configuration.paths.deviceListSocket),
      statusWriter_(configuration.paths.statusSocket),
      audioDeviceManager_(*audioPlatform_) {
  if (configuration.endOtherInstances) launchKillProcessesTask();
  logLine(Constants::startedMessage, LogLevel::info, TovraProcess::executable);
  setUpPipe(configuration.paths.systemAudioPipe, audioStreamer_, &ExecutableState::systemAudioPipeState);
  setUpPipe(configuration.paths.microphonePipe, microphoneStreamer_, &ExecutableState::microphonePipeState);
}

Executable::~Executable() {
  // The start and stop tasks use the executable's fields; none may outlive them.
  waitForCaptureTasks();
  // Once cancel() returns no new value starts in the subscriber, but one already in flight may still
  // finish (cancelling never waits for it), so a subscriber holds what it uses by shared_ptr and
  // never this executable. No guard is held here: nobody else may use an executable being destroyed.
  for (auto& [key, cancellable] : cancellables_) cancellable.cancel();
}

void Executable::launchKillProcessesTask() noexcept {
  // The other instances are signalled, not waited for; nothing looks at the outcome, and a failure
  // leaves them running without a word.
  try {
    auto task = Constants::killProcessesTask();
    task.launch();
  } catch (...) {
  }
}

void Executable::setUpPipe(const std::string& path, std::shared_ptr<NamedPipeStreamer>& streamer,
                           State<StreamingChannelStateType> ExecutableState::*pipeState) {
  try {
    try {
      streamer = NamedPipeStreamer::create(path);
    } catch (const std::system_error& failure) {
      if (platform::errorCase<NamedPipeError>(failure.code())) throw;
      // Any other failure (no thread for the count job, say) leaves the pipe just as unusable; it
      // must not end the creation, which never fails.
      platform::throwError(NamedPipeError::failedToCreate);
    } catch (const std::bad_alloc&) {
      platform::throwError(NamedPipeError::failedToCreate);
    }
  } catch (const std::system_error& failure) {
    const auto error = platform::errorCase<NamedPipeError>(failure.code());
    if (!error) throw;
    const std::string text(platform::caseText(*error));
    // Made before the client is started, so it reaches only the log and the state record.
    errorReporter_->capture(failure);
    logLine(text, LogLevel::error, TovraProcess::namedPipe);
    changeState([&](ExecutableState& state) {
      state.*pipeState = {StreamingChannelStateType::unavailable, true, text};
    });
    return;
  }
  // Ready as soon as the FIFO exists, whether or not a reader has it open.
  changeState([&](ExecutableState& state) { state.*pipeState = {StreamingChannelStateType::ready, false, ""}; });
}

ExecutableState Executable::state() const {
  const std::lock_guard lock(guard_);
  return state_;
}

std::vector<std::shared_ptr<AudioCapture>> Executable::audioCaptureSources() const {
  const std::lock_guard lock(guard_);
  return audioCaptureSources_;
}

void Executable::sendStatus() {
  const auto text = encodeToJSONString(state());
  if (!text) return;
  try {
    statusWriter_.sendMessage(*text);
  } catch (const std::system_error& failure) {
    const auto error = unixSocketError(failure);
    if (!error) throw;
    logLine(std::string(Constants::unixSocketErrorPrefix) + std::string(platform::caseText(*error)), LogLevel::error,
            TovraProcess::unixSocket);
    errorReporter_->capture(failure);
  }
}

void Executable::sendDeviceList() {
  const auto text = encodeToJSONString(audioDeviceManager_.audioInputDevices());
  if (!text) return;
  try {
    deviceListWriter_.sendMessage(*text);
  } catch (const std::system_error& failure) {
    const auto error = unixSocketError(failure);
    if (!error) throw;
    const std::string errorText(platform::caseText(*error));
    changeState([&](ExecutableState& state) {
      state.getDevicesSocketState = {StreamingChannelStateType::unavailable, true, errorText};
    });
    logLine(std::string(Constants::unixSocketErrorPrefix) + errorText, LogLevel::error, TovraProcess::unixSocket);
    errorReporter_->capture(failure);
    return;
  }
  // Also when the writer connected but could not send every byte: it does not tell, and the
  // application reads what arrived up to the end of the stream.
  logLine(std::string(Constants::deviceListPrefix) + *text, LogLevel::info, TovraProcess::audioDeviceManager);
  changeState([](ExecutableState& state) {
    state.getDevicesSocketState = {StreamingChannelStateType::ready, false, ""};
  });
}

}  // namespace tovra
