#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

#include <any>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Foundation/NSError.hpp"
#include "Platform/Foundation/NSThread.hpp"
#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Media/CoreMedia.hpp"
#include "Platform/Runtime/NotificationCenter.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "TovraAudioProcessing/AudioProcessing.hpp"
#include "TovraLogger/TovraLogger.hpp"
#include "TovraMicrophoneCapture/ArrayDescription.hpp"

namespace tovra {

namespace {

using Error = MicrophoneAudioCapture::MicrophoneAudioCaptureError;

namespace Messages {
constexpr std::string_view configurationFailed = "Error while configuring microphone audio input: ";
constexpr std::string_view requestingAccess = "Requesting microphone access...";
constexpr std::string_view accessDenied = "Microphone access is denied";
constexpr std::string_view settingDevice = "Setting a new capture device with identifier: ";
constexpr std::string_view creatingInput = "Creating a new capture device input";
constexpr std::string_view removingInputs = "Removing existing capture device inputs";
constexpr std::string_view addingInput = "Adding newly created capture device as session input";
constexpr std::string_view addingOutput = "Adding audio output to microphone capture sessions";
constexpr std::string_view starting = "Starting microphone capture";
constexpr std::string_view stopping = "Stopping microphone capture";
constexpr std::string_view notRunningButStreaming =
    "Microphone audio capture is not running, but it's trying to stream this data: ";
constexpr std::string_view runtimeError = "Runtime error during microphone audio capture: ";
constexpr std::string_view runtimeErrorStackTrace = "Runtime error stack trace: ";
constexpr std::string_view started = "Started microphone capture";
constexpr std::string_view stopped = "Stopped microphone capture";
constexpr std::string_view connected = "Connected capture device ";
constexpr std::string_view disconnected = "Disconnected capture device with ID ";
constexpr std::string_view disconnectedInUsePrefix = "Disconnected device with ID ";
constexpr std::string_view disconnectedInUseSuffix = " that was in use";
constexpr std::string_view nullDevice = "setCaptureDevice: no device given";
}  // namespace Messages

void log(std::string_view message, LogLevel level, TovraProcess process = TovraProcess::microphoneAudioCapture) {
  TovraLogger::shared().log(message, level, process);
}

std::string joined(std::string_view prefix, std::string_view rest) {
  std::string text(prefix);
  text += rest;
  return text;
}

// The notification's object as a capture device; null when it is something else.
const platform::AVCaptureDevice* notifiedDevice(const platform::Notification& notification) {
  return dynamic_cast<const platform::AVCaptureDevice*>(notification.object.get());
}

// The unique id of a notification's device; empty when its object is not a capture device.
std::string deviceID(const platform::AVCaptureDevice* device) {
  return device != nullptr ? device->uniqueID() : std::string();
}

// Nobody learns the outcome of this read but the completion, so it depends on nothing that the
// source owns: it may still be under way when the source is gone.
void readAuthorization(platform::AVFoundation& avFoundation, std::function<void(bool)> completion) {
  switch (avFoundation.authorizationStatus(platform::AVMediaType::audio)) {
    case platform::AVAuthorizationStatus::notDetermined:
      log(Messages::requestingAccess, LogLevel::info);
      avFoundation.requestAccess(platform::AVMediaType::audio, std::move(completion));
      return;
    case platform::AVAuthorizationStatus::authorized:
      completion(true);
      return;
    case platform::AVAuthorizationStatus::restricted:
    case platform::AVAuthorizationStatus::denied:
      break;
  }
  completion(false);
}

}  // namespace

std::shared_ptr<platform::AVCaptureDevice> MicrophoneAudioCapture::CaptureDeviceSlot::get() const {
  const std::lock_guard lock(mutex_);
  return device_;
}

void MicrophoneAudioCapture::CaptureDeviceSlot::set(std::shared_ptr<platform::AVCaptureDevice> device) {
  std::shared_ptr<platform::AVCaptureDevice> previous;  // released outside the lock
  const std::lock_guard lock(mutex_);
  previous = std::exchange(device_, std::move(device));
}

std::shared_ptr<MicrophoneAudioCapture> MicrophoneAudioCapture::create(platform::AudioPlatform& audioPlatform) {
  return create(audioPlatform, platform::TaskPool::shared());
}

std::shared_ptr<MicrophoneAudioCapture> MicrophoneAudioCapture::create(platform::AudioPlatform& audioPlatform,
                                                                       platform::TaskPool& taskPool) {
  auto source = std::make_shared<MicrophoneAudioCapture>(Token{}, audioPlatform, taskPool);
  // Wired once the source is owned, so the output reaches it through a plain weak reference and the
  // audio path takes no lock of ours. The session is not running yet: no buffer can be missed.
  if (source->outputAdded_) source->audioOutput_->setSampleBufferDelegate(source, &source->audioSessionQueue_);
  return source;
}

MicrophoneAudioCapture::MicrophoneAudioCapture(Token, platform::AudioPlatform& audioPlatform,
                                               platform::TaskPool& taskPool)
    : avFoundation_(audioPlatform.avFoundation()),
      notificationCenter_(audioPlatform.notificationCenter()),
      mainOperationQueue_(audioPlatform.mainOperationQueue()),
      taskPool_(taskPool),
      captureSession_(avFoundation_.makeCaptureSession()),
      captureDevice_(std::make_shared<CaptureDeviceSlot>()),
      audioSessionQueue_(Constants::audioSessionQueueLabel),
      audioOutput_(avFoundation_.makeAudioDataOutput()),
      audioSettings_{
          {std::string(platform::AVSampleRateKey), Constants::sampleRate},
          {std::string(platform::AVNumberOfChannelsKey), Constants::channelCount},
          {std::string(platform::AVFormatIDKey), platform::kAudioFormatLinearPCM},
      } {
  addNotificationObservers();
  try {
    configureAudioInput();
  } catch (const std::exception& error) {
    // what() is the case text for our own enumeration and the default description for the
    // platform's errors, which is exactly what this line wants in either case.
    log(joined(Messages::configurationFailed, error.what()), LogLevel::error);
  }
}

MicrophoneAudioCapture::~MicrophoneAudioCapture() {
  // Buffers still queued find no source (the output's weak reference to it has expired); the output
  // queues nothing more for a queue that is about to go (its reference to the queue would dangle
  // otherwise). The observers were registered without keeping their tokens and stay, as they hold
  // nothing of the source.
  audioOutput_->setSampleBufferDelegate({}, nullptr);
}

bool MicrophoneAudioCapture::isRunning() const { return captureSession_->isRunning(); }

void MicrophoneAudioCapture::isAuthorized(std::function<void(bool)> completion) const {
  readAuthorization(avFoundation_, std::move(completion));
}

void MicrophoneAudioCapture::launchPermissionCheck() {
  taskPool_.detached([&avFoundation = avFoundation_] {
    readAuthorization(avFoundation, [](bool granted) {
      // The refusal has nobody to be reported to (accessDenied reaches no caller): the line is all.
      if (!granted) log(Messages::accessDenied, LogLevel::error);
    });
  });
}

void MicrophoneAudioCapture::configureAudioInput() {
  launchPermissionCheck();

  auto device = avFoundation_.defaultDevice(platform::AVMediaType::audio);
  if (!device) platform::throwError(Error::noDevicesFound);
  setCaptureDevice(device);

  audioOutput_->setAudioSettings(audioSettings_);
  if (!captureSession_->canAddOutput(audioOutput_)) platform::throwError(Error::invalidOutput);
  log(Messages::addingOutput, LogLevel::info);
  captureSession_->addOutput(audioOutput_);
  outputAdded_ = true;
}

void MicrophoneAudioCapture::setCaptureDevice(const std::shared_ptr<platform::AVCaptureDevice>& device) {
  if (!device) throw std::invalid_argument(std::string(Messages::nullDevice));
  log(joined(Messages::settingDevice, device->uniqueID()), LogLevel::info);

  // A refused lock leaves everything as it was and goes up as the platform raised it.
  device->lockForConfiguration();
  log(Messages::creatingInput, LogLevel::info);
  std::shared_ptr<platform::AVCaptureDeviceInput> input;
  try {
    input = avFoundation_.makeDeviceInput(device);
  } catch (...) {
    device->unlockForConfiguration();
    platform::throwError(Error::audioInputNotInitialized);
  }
  device->unlockForConfiguration();

  log(Messages::removingInputs, LogLevel::info);
  for (const auto& existing : captureSession_->inputs()) captureSession_->removeInput(existing);

  if (!captureSession_->canAddInput(input)) platform::throwError(Error::invalidInput);
  log(Messages::addingInput, LogLevel::info);
  captureSession_->addInput(input);
  captureDevice_->set(device);
}

void MicrophoneAudioCapture::startCapturing() {
  logBufferInfo_.store(true);
  log(Messages::starting, LogLevel::info);
  if (captureSession_->isRunning()) platform::throwError(Error::alreadyRunning);
  captureSession_->startRunning();
}

void MicrophoneAudioCapture::stopCapturing() {
  if (!captureSession_->isRunning()) platform::throwError(Error::notRunning);
  log(Messages::stopping, LogLevel::info);
  captureSession_->stopRunning();
}

void MicrophoneAudioCapture::captureOutput(platform::AVCaptureOutput& /*output*/,
                                           std::shared_ptr<const platform::CMSampleBuffer> sampleBuffer,
                                           platform::AVCaptureConnection& /*connection*/) {
  // Whatever happens to this buffer, only the first one after a start is described.
  const bool describe = logBufferInfo_.exchange(false);
  if (!sampleBuffer) return;

  const auto samples = AudioProcessing::capturedSamples(*sampleBuffer, describe, [this](const auto& error) {
    try {
      errorStream_.send(error);
    } catch (...) {
      // A subscriber that throws loses this error only.
    }
  });
  if (!samples) return;

  try {
    publish(*samples);
  } catch (const std::exception& error) {
    // Only a subscriber that breaks its promise not to throw gets here; the queue goes on.
    log(error.what(), LogLevel::error);
  } catch (...) {
  }
}

void MicrophoneAudioCapture::publish(std::span<const float> samples) {
  if (!captureSession_->isRunning()) {
    log(joined(Messages::notRunningButStreaming, ArrayDescription::of(samples)), LogLevel::warning);
    return;
  }
  for (const auto& chunk : audioBuffer_.addAndGetAllSamples(samples)) audioBufferStream_.send(chunk);
}

void MicrophoneAudioCapture::addNotificationObservers() {
  // The session-bound observers hold the session, so that the sender they filter on keeps its
  // address for as long as they are registered.
  const platform::NSObject* const session = captureSession_.get();
  auto* const queue = &mainOperationQueue_;

  notificationCenter_.addObserver(
      platform::AVCaptureSessionRuntimeErrorNotification, session, queue,
      [keep = captureSession_](const platform::Notification& notification) {
        const auto found = notification.userInfo.find(platform::AVCaptureSessionErrorKey);
        if (found == notification.userInfo.end()) return;
        const auto* error = std::any_cast<std::shared_ptr<platform::NSError>>(&found->second);
        if (error == nullptr || !*error) return;
        log(joined(Messages::runtimeError, (*error)->description()), LogLevel::error);
        log(joined(Messages::runtimeErrorStackTrace, ArrayDescription::of(platform::NSThread::callStackSymbols())),
            LogLevel::error);
      });

  notificationCenter_.addObserver(platform::AVCaptureSessionDidStartRunningNotification, session, queue,
                                  [keep = captureSession_](const platform::Notification&) {
                                    log(Messages::started, LogLevel::info);
                                  });

  notificationCenter_.addObserver(platform::AVCaptureSessionDidStopRunningNotification, session, queue,
                                  [keep = captureSession_](const platform::Notification&) {
                                    log(Messages::stopped, LogLevel::info);
                                  });

  notificationCenter_.addObserver(platform::AVCaptureDeviceWasConnectedNotification, nullptr, queue,
                                  [](const platform::Notification& notification) {
                                    log(joined(Messages::connected, deviceID(notifiedDevice(notification))),
                                        LogLevel::info);
                                  });

  notificationCenter_.addObserver(
      platform::AVCaptureDeviceWasDisconnectedNotification, nullptr, queue,
      [captureSession = captureSession_, captureDevice = captureDevice_](const platform::Notification& notification) {
        const platform::AVCaptureDevice* const device = notifiedDevice(notification);
        const std::string id = deviceID(device);
        log(joined(Messages::disconnected, id), LogLevel::info);
        if (device == nullptr || !captureSession->isRunning()) return;
        const auto current = captureDevice->get();
        if (current && current->uniqueID() == id) {
          log(joined(joined(Messages::disconnectedInUsePrefix, id), Messages::disconnectedInUseSuffix),
              LogLevel::warning);
        }
      });
}

}  // namespace tovra
