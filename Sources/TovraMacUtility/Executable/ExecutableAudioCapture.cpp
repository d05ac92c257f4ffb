// The capture side of the executable: "start" and "stop", the chunk and error subscriptions, the
// microphone's device selection and the capture states that the start and stop outcomes leave.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "Capturing/SystemAudioCapture/CoreAudioTapCapture.hpp"
#include "Capturing/SystemAudioCapture/CoreAudioTapCaptureError.hpp"
#include "Capturing/SystemAudioCapture/SCKAudioCapture.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCaptureError.hpp"
#include "Executable/Executable.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/NSErrorException.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "Streaming/NamedPipeError.hpp"
#include "TovraLogger/TovraLogger.hpp"
#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

namespace tovra {

namespace {

using Capture = State<AudioCaptureStateType>;

void logLine(std::string_view message, LogLevel level, TovraProcess process) {
  TovraLogger::shared().log(message, level, process);
}

std::string joined(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  return line;
}

// System audio first, microphone second: a source that were both counts as system audio.
bool isSystemAudio(const AudioCapture& source) noexcept {
  return dynamic_cast<const SystemAudioCapture*>(&source) != nullptr;
}
MicrophoneAudioCapture* asMicrophone(AudioCapture& source) noexcept {
  if (isSystemAudio(source)) return nullptr;
  return dynamic_cast<MicrophoneAudioCapture*>(&source);
}
bool isMicrophone(AudioCapture& source) noexcept { return asMicrophone(source) != nullptr; }

// What people read of an error that is none of ours: a platform error's own text, else what() of
// the exception.
std::string localizedDescription(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::NSErrorException*>(&error)) {
    if (platformError->error()) return platformError->error()->localizedDescription;
  }
  return error.what();
}

// Writes each chunk into the pipe. On success that is all it does: one write, nothing logged, no
// field of the executable touched. `serial` is held across the write where deliveries may overlap.
std::function<void(const AudioCapture::Chunk&)> sampleCallback(std::shared_ptr<NamedPipeStreamer> streamer,
                                                               std::shared_ptr<std::mutex> serial,
                                                               std::shared_ptr<ErrorReporter> reporter) {
  return [streamer = std::move(streamer), serial = std::move(serial),
          reporter = std::move(reporter)](const AudioCapture::Chunk& chunk) {
    std::optional<NamedPipeError> error;
    try {
      if (serial) {
        const std::lock_guard lock(*serial);
        error = streamer->stream(chunk);
      } else {
        error = streamer->stream(chunk);
      }
      if (!error) return;
      logLine(joined(Executable::Constants::namedPipeErrorPrefix, streamer->path()) + ": " +
                  std::string(platform::caseText(*error)),
              LogLevel::error, TovraProcess::namedPipe);
    } catch (const std::exception& failure) {
      // Nothing may leave a capture callback; the next chunk is written as usual.
      reporter->capture(failure);
      try {
        logLine(joined(Executable::Constants::namedPipeErrorPrefix, streamer->path()) + ": " + failure.what(),
                LogLevel::error, TovraProcess::namedPipe);
      } catch (...) {
      }
    } catch (...) {
    }
  };
}

// Hands each conversion failure to the error reporter as a message; nothing else.
std::function<void(const AudioProcessingError&)> errorCallback(std::shared_ptr<ErrorReporter> reporter) {
  return [reporter = std::move(reporter)](const AudioProcessingError& error) {
    reporter->captureConversionError(error);
  };
}

// Whether the error is the case that leaves the capture state as it was: a start of a source that
// runs already, a stop of one that does not run.
template <typename E>
bool leavesStateAsItWas(E error, bool isStart) noexcept {
  return error == (isStart ? E::alreadyRunning : E::notRunning);
}

}  // namespace

std::shared_ptr<SystemAudioCapture> Executable::makeSystemAudioSource(SystemAudioCaptureKind kind) {
  try {
    if (makeSystemAudioSource_) return makeSystemAudioSource_(kind, *audioPlatform_);
    if (kind == SystemAudioCaptureKind::coreAudioTap) {
      return CoreAudioTapCapture::create(audioPlatform_->coreAudioTaps(), audioPlatform_->coreAudio());
    }
    return SCKAudioCapture::create(audioPlatform_->screenCaptureKit(), errorReporter_);
  } catch (const std::exception& failure) {
    logLine(joined(Constants::startFailurePrefix, localizedDescription(failure)), LogLevel::error,
            TovraProcess::executable);
    errorReporter_->capture(failure);
    return nullptr;
  }
}

bool Executable::processTapAvailable() const {
  return processTapAvailable_ ? processTapAvailable_() : audioPlatform_->backend().processTapAvailable();
}

std::vector<std::string> Executable::subscriptionKeys() const {
  const std::lock_guard lock(guard_);
  std::vector<std::string> keys;
  for (const auto& entry : cancellables_) keys.push_back(entry.first);
  return keys;
}

void Executable::startCapture(std::shared_ptr<SystemAudioCapture> source, const std::optional<std::string>& deviceID) {
  logLine(Constants::startingCaptureMessage, LogLevel::info, TovraProcess::executable);

  std::vector<std::shared_ptr<AudioCapture>> replaced;
  std::vector<std::shared_ptr<AudioCapture>> sources;
  {
    const std::lock_guard lock(guard_);
    if (source) {
      // Sources are of one kind when their concrete types are equal.
      const SystemAudioCapture& newSource = *source;
      const auto otherKind = std::find_if(audioCaptureSources_.begin(), audioCaptureSources_.end(), [&](const auto& listed) {
        const AudioCapture& listedSource = *listed;
        return isSystemAudio(listedSource) && typeid(listedSource) != typeid(newSource);
      });
      if (otherKind != audioCaptureSources_.end()) {
        for (const std::string& key : {std::string(Constants::systemAudioKey),
                                      std::string(Constants::systemAudioKey) + std::string(Constants::errorKeySuffix)}) {
          if (const auto found = cancellables_.find(key); found != cancellables_.end()) found->second.cancel();
        }
        std::copy_if(audioCaptureSources_.begin(), audioCaptureSources_.end(), std::back_inserter(replaced),
                     [](const auto& listed) { return isSystemAudio(*listed); });
        std::erase_if(audioCaptureSources_, [](const auto& listed) { return isSystemAudio(*listed); });
      }
      // A listed source of the same kind serves in place of the new one, which is dropped unused.
      if (std::none_of(audioCaptureSources_.begin(), audioCaptureSources_.end(),
                       [](const auto& listed) { return isSystemAudio(*listed); })) {
        audioCaptureSources_.push_back(source);
      }
    }
    sources = audioCaptureSources_;
  }

  // A replaced source is stopped in the background; whatever comes of it changes nothing here.
  for (auto& old : replaced) {
    taskPool_.detached([old = std::move(old)] {
      try {
        old->stopCapturing();
      } catch (...) {
      }
    });
  }

  for (const auto& listed : sources) {
    subscribeToAudioBufferStream(listed);
    setCaptureSourceDevice(deviceID, *listed);
    startAudioCapture(listed);
  }
}

void Executable::subscribeToAudioBufferStream(const std::shared_ptr<AudioCapture>& source) {
  const bool systemAudio = isSystemAudio(*source);
  if (!systemAudio && !isMicrophone(*source)) return;
  const auto& streamer = systemAudio ? audioStreamer_ : microphoneStreamer_;
  // Without its pipe a source's chunks and conversion errors go nowhere.
  if (!streamer) return;

  const std::string key(systemAudio ? Constants::systemAudioKey : Constants::microphoneKey);
  const std::string errorKey = key + std::string(Constants::errorKeySuffix);
  // Only the system-audio pipe can see deliveries overlap; the microphone's come one at a time.
  auto serial = systemAudio ? audioStreamerWrites_ : nullptr;

  const std::lock_guard lock(guard_);
  // The handle stored before is cancelled before the new subscription is made, so that no chunk
  // published meanwhile is written twice.
  auto& chunks = cancellables_[key];
  chunks.cancel();
  chunks = source->audioBufferStream().sink(sampleCallback(streamer, std::move(serial), errorReporter_));
  auto& errors = cancellables_[errorKey];
  errors.cancel();
  errors = source->errorStream().sink(errorCallback(errorReporter_));
}

void Executable::setCaptureSourceDevice(const std::optional<std::string>& deviceID, AudioCapture& source) {
  auto* microphone = asMicrophone(source);
  if (microphone == nullptr || !deviceID) return;
  const std::string quotedID = "\"" + *deviceID + "\"";
  // A failed selection is only logged: the start goes on with the device the microphone had.
  const auto failed = [&](std::string_view reason) {
    logLine(std::string(Constants::deviceSelectionFailurePrefix) + " with identifier " + quotedID + ": " +
                std::string(reason),
            LogLevel::error, TovraProcess::microphoneAudioCapture);
  };
  try {
    const auto device = audioPlatform_->avFoundation().deviceWithUniqueID(*deviceID);
    if (!device) {
      logLine(std::string(Constants::deviceSelectionFailurePrefix) + ": no device with identifier " + quotedID +
                  " exists",
              LogLevel::error, TovraProcess::microphoneAudioCapture);
      return;
    }
    microphone->setCaptureDevice(device);
  } catch (const std::system_error& failure) {
    if (const auto error = platform::errorCase<MicrophoneAudioCaptureError>(failure.code())) {
      failed(platform::caseText(*error));
    } else {
      failed(failure.what());
    }
  } catch (const std::exception& failure) {
    failed(failure.what());
  }
}

void Executable::startAudioCapture(std::shared_ptr<AudioCapture> source) {
  launchTask([this, source = std::move(source)] {
    if (source->isRunning()) return;
    try {
      source->startCapturing();
    } catch (const std::exception& failure) {
      handleCaptureError(failure, CaptureOperation::start);
      return;
    } catch (...) {
      handleCaptureError(std::runtime_error("Unknown error"), CaptureOperation::start);
      return;
    }
    setCaptureState(*source, {AudioCaptureStateType::running, false, ""});
  });
}

void Executable::stopCapture() {
  launchTask([this] { stopRunningSources(); });
}

void Executable::stopRunningSources() {
  std::vector<std::shared_ptr<AudioCapture>> sources;
  {
    const std::lock_guard lock(guard_);
    for (auto& entry : cancellables_) entry.second.cancel();
    sources = audioCaptureSources_;
  }
  for (const auto& source : sources) {
    if (!source->isRunning()) continue;
    try {
      source->stopCapturing();
    } catch (const std::exception& failure) {
      handleCaptureError(failure, CaptureOperation::stop);
      return;
    } catch (...) {
      handleCaptureError(std::runtime_error("Unknown error"), CaptureOperation::stop);
      return;
    }
    setCaptureState(*source, {AudioCaptureStateType::idle, false, ""});
  }
  logLine(Constants::stoppedCaptureMessage, LogLevel::info, TovraProcess::executable);
}

void Executable::setCaptureState(const AudioCapture& source, const Capture& entry) {
  const bool systemAudio = isSystemAudio(source);
  if (!systemAudio && dynamic_cast<const MicrophoneAudioCapture*>(&source) == nullptr) return;
  changeState([&](ExecutableState& state) {
    (systemAudio ? state.systemAudioCaptureState : state.microphoneCaptureState) = entry;
  });
}

// The source's own error enumeration decides which capture state a failure lands in: the state is
// written first, then the line logged, then the error reported.
template <typename E>
bool Executable::handleSourceError(const std::exception& error, CaptureOperation operation) {
  const auto* failure = dynamic_cast<const std::system_error*>(&error);
  if (failure == nullptr) return false;
  const auto errorCaseOf = platform::errorCase<E>(failure->code());
  if (!errorCaseOf) return false;

  constexpr bool microphone = std::is_same_v<E, MicrophoneAudioCaptureError>;
  const bool isStart = operation == CaptureOperation::start;
  const std::string text(platform::caseText(*errorCaseOf));
  if (!leavesStateAsItWas(*errorCaseOf, isStart)) {
    const Capture entry{isStart ? AudioCaptureStateType::idle : AudioCaptureStateType::running, true, text};
    changeState([&](ExecutableState& state) {
      (microphone ? state.microphoneCaptureState : state.systemAudioCaptureState) = entry;
    });
  }
  logLine(joined(microphone ? Constants::microphoneCaptureFailurePrefix : Constants::systemAudioCaptureFailurePrefix,
                 text),
          LogLevel::error, microphone ? TovraProcess::microphoneAudioCapture : TovraProcess::systemAudioCapture);
  errorReporter_->capture(error);
  return true;
}

void Executable::handleCaptureError(const std::exception& error, CaptureOperation operation) {
  try {
    if (handleSourceError<SystemAudioCaptureError>(error, operation)) return;
    if (handleSourceError<CoreAudioTapCaptureError>(error, operation)) return;
    if (handleSourceError<MicrophoneAudioCaptureError>(error, operation)) return;

    // An error of no source's enumeration: both states carry it, their statuses stay.
    const std::string description = localizedDescription(error);
    changeState([&](ExecutableState& state) {
      for (auto* entry : {&state.systemAudioCaptureState, &state.microphoneCaptureState}) {
        entry->hasError = true;
        entry->errorMessage = description;
      }
    });
    logLine(joined(operation == CaptureOperation::start ? Constants::startFailurePrefix : Constants::stopFailurePrefix,
                   description),
            LogLevel::error, TovraProcess::executable);
    errorReporter_->capture(error);
  } catch (...) {
    // No failure leaves a capture task.
  }
}

void Executable::waitForCaptureTasks() {
  std::unique_lock lock(tasksMutex_);
  tasksDone_.wait(lock, [this] { return runningTasks_ == 0; });
}

void Executable::launchTask(std::function<void()> task) {
  {
    const std::lock_guard lock(tasksMutex_);
    ++runningTasks_;
  }
  taskPool_.detached([this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    // What the task holds (a source) goes before the executable may.
    task = nullptr;
    const std::lock_guard lock(tasksMutex_);
    if (--runningTasks_ == 0) tasksDone_.notify_all();
  });
}

}  // namespace tovra
