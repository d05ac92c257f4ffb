/*
 * Records system audio by making a process tap, joining it with the default system output device
 * in an aggregate device, and running an I/O block on that device. The order is fixed: the
 * aggregate needs the tap's UUID and the output's UID, and the I/O proc needs the aggregate's id
 * and the format read from the tap. A stop undoes these steps in reverse. Starts, stops and the
 * destructor share one mutex, while the I/O block checks just the atomic running flag before it
 * sends chunks to subscribers. A start that throws leaves its ids recorded, for the next start or
 * the destructor to deal with.
 */
#include "Capturing/SystemAudioCapture/CoreAudioTapCapture.hpp"

#include <exception>
#include <string>
#include <utility>

#include "Platform/Audio/CFString.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

namespace {

using Error = CoreAudioTapCaptureError;

namespace Messages {
// Texts that end in a colon and space or in "#" are prefixes, completed by a status, an id or the
// format's description.
constexpr std::string_view starting = "Starting global audio tap capture";
constexpr std::string_view preparing = "Preparing core audio global tap capture";
constexpr std::string_view tapFailed = "Failed to create global audio tap: ";
constexpr std::string_view tapCreated = "Created process tap #";
constexpr std::string_view aggregateFailed = "Failed to create aggregate device: ";
constexpr std::string_view aggregateCreated = "Created aggregate device #";
constexpr std::string_view descriptionMissing = "Tap stream description is missing";
constexpr std::string_view formatFailed = "Failed to create AVAudioFormat from tap's ASBD";
constexpr std::string_view usingFormat = "Using audio format: ";
constexpr std::string_view procFailed = "Failed to create device I/O proc: ";
constexpr std::string_view deviceStartFailed = "Failed to start audio device: ";
constexpr std::string_view started = "Global audio tap capture started successfully";
constexpr std::string_view stopping = "Stopping global audio tap capture";
constexpr std::string_view tearingDown = "Tearing down global audio tap capture";
constexpr std::string_view deviceStopFailed = "Failed to stop aggregate device: ";
constexpr std::string_view procDestroyFailed = "Failed to destroy device I/O proc: ";
constexpr std::string_view aggregateDestroyFailed = "Failed to destroy aggregate device: ";
constexpr std::string_view tapDestroyFailed = "Failed to destroy audio tap: ";
constexpr std::string_view tornDown = "Global audio tap capture stopped and torn down";
constexpr std::string_view noPCMBuffer = "Failed to create PCM buffer from input data";
constexpr std::string_view noFloatData = "No float channel data available";
}  // namespace Messages

// Takes signed statuses and unsigned ids alike, since std::to_string has an overload for both:
// tapCreated with 42 gives "Created process tap #42".
template <typename Number>
std::string withNumber(std::string_view message, Number number) {
  std::string text(message);
  text += std::to_string(number);
  return text;
}

constexpr platform::AudioObjectPropertyAddress globalAddress(platform::AudioObjectPropertySelector selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
}

// The one-entry lists of the description.
platform::PropertyListValue::Array oneDictionary(platform::PropertyListDictionary entry) {
  platform::PropertyListValue::Array list;
  list.push_back(std::move(entry));
  return list;
}

// The output device appears twice, as the main sub-device and as the sole entry of the sub-device
// list. The tap is found by its UID, so tapUID must be the UUID set on the tap description. The
// tap gets drift compensation so that it can follow the clock of the main sub-device.
platform::PropertyListDictionary aggregateDescription(const std::string& aggregateUID, const std::string& outputUID,
                                                      const std::string& tapUID) {
  using platform::PropertyListDictionary;
  return PropertyListDictionary{
      {std::string(platform::kAudioAggregateDeviceNameKey),
       std::string(CoreAudioTapCapture::Constants::aggregateNamePrefix) + aggregateUID},
      {std::string(platform::kAudioAggregateDeviceUIDKey), aggregateUID},
      {std::string(platform::kAudioAggregateDeviceMainSubDeviceKey), outputUID},
      {std::string(platform::kAudioAggregateDeviceIsPrivateKey), true},
      {std::string(platform::kAudioAggregateDeviceIsStackedKey), false},
      {std::string(platform::kAudioAggregateDeviceTapAutoStartKey), true},
      {std::string(platform::kAudioAggregateDeviceSubDeviceListKey),
       oneDictionary({{std::string(platform::kAudioSubDeviceUIDKey), outputUID}})},
      {std::string(platform::kAudioAggregateDeviceTapListKey),
       oneDictionary({{std::string(platform::kAudioSubTapDriftCompensationKey), true},
                      {std::string(platform::kAudioSubTapUIDKey), tapUID}})},
  };
}

}  // namespace

const std::vector<platform::AudioObjectID>& CoreAudioTapCapture::Constants::excludedProcessIDs() {
  static const std::vector<platform::AudioObjectID> processes;
  return processes;
}

// Shared ownership is required, not just handy: startTapCapture() takes weak_from_this(), and
// without a shared owner the I/O block could never lock it and would drop every buffer. The Token
// is private, so outside code has to come through here.
std::shared_ptr<CoreAudioTapCapture> CoreAudioTapCapture::create(std::shared_ptr<platform::CoreAudioTaps> taps,
                                                                 platform::CoreAudioHardware& hardware) {
  return std::make_shared<CoreAudioTapCapture>(Token{}, std::move(taps), hardware);
}

// Makes no platform object yet; the tap, the aggregate device and the I/O proc wait for the first
// start.
CoreAudioTapCapture::CoreAudioTapCapture(Token, std::shared_ptr<platform::CoreAudioTaps> taps,
                                         platform::CoreAudioHardware& hardware)
    : taps_(std::move(taps)), hardware_(hardware), logger_(TovraLogger::shared()),
      captureQueue_(Constants::captureQueueLabel, platform::DispatchQoS::userInitiated) {}

// Once the last owner is gone the I/O block's weak pointer no longer locks, so buffers that arrive
// during this teardown are dropped before they reach any member.
CoreAudioTapCapture::~CoreAudioTapCapture() {
  const std::lock_guard lock(operationMutex_);
  logger_.log(Messages::stopping, LogLevel::info, TovraProcess::systemAudioCapture);
  // A running source is torn down; one that a failed start left holding objects is too, so that
  // nothing it made outlives it. A source that never made anything does nothing more.
  const bool holdsObjects = tapID_ != 0 || aggregateDeviceID_ != 0 || deviceProcID_.has_value();
  if (isRunning_.load() || holdsObjects) {
    // Failed platform calls inside are logged as warnings rather than thrown, so a bad status does
    // not raise an exception out of the destructor.
    stopTapCapture();
    isRunning_.store(false);
  }
}

// Asks for the property's size first, which fails early for a property the object cannot give,
// then for its data. A bad status from either call throws dataReadError, so defaultValue comes
// back only when the second call succeeds without writing anything. Value must be a plain type
// that the platform can fill byte by byte.
template <typename Value>
Value CoreAudioTapCapture::read(platform::AudioObjectID objectID, const platform::AudioObjectPropertyAddress& address,
                                Value defaultValue, std::uint32_t inQualifierSize, const void* inQualifierData) {
  std::uint32_t dataSize = 0;
  if (hardware_.getPropertyDataSize(objectID, &address, inQualifierSize, inQualifierData, &dataSize) !=
      platform::noErr) {
    platform::throwError(Error::dataReadError);
  }
  Value value = defaultValue;
  // The size goes in as the capacity of the buffer, so it is set back to that of Value; the size
  // just queried could be larger than the room there is.
  dataSize = sizeof(Value);
  if (hardware_.getPropertyData(objectID, &address, inQualifierSize, inQualifierData, &dataSize, &value) !=
      platform::noErr) {
    platform::throwError(Error::dataReadError);
  }
  return value;
}

// A start while running throws before it touches the live tap. If a later step throws, the running
// flag stays false, so a stop then reports notRunning and the leftovers wait for the next start or
// the destructor.
void CoreAudioTapCapture::startCapturing() {
  const std::lock_guard lock(operationMutex_);
  logger_.log(Messages::starting, LogLevel::info, TovraProcess::systemAudioCapture);
  if (isRunning_.load()) platform::throwError(Error::alreadyRunning);
  prepareCapture();
  startTapCapture();
  // Set last: the I/O block drops whatever arrives between the device start and this store.
  isRunning_.store(true);
}

// Records each id as soon as its object exists, so that a throw further down does not lose track
// of it.
void CoreAudioTapCapture::prepareCapture() {
  logger_.log(Messages::preparing, LogLevel::info, TovraProcess::systemAudioCapture);
  // A start that got through here but failed at the format, the proc or the device is retried with
  // the same tap and aggregate device.
  if (isTapPrepared_) return;

  auto description = platform::CATapDescription::stereoGlobalTapButExcludeProcesses(Constants::excludedProcessIDs());
  // Set explicitly because the same UUID is read back below to name the tap in the aggregate's
  // description.
  description.setUUID(platform::UUID());
  // Unmuted keeps the tapped processes audible to the user during capture.
  description.setMuteBehavior(platform::CATapMuteBehavior::unmuted);

  platform::AudioObjectID newTapID = 0;
  const auto tapStatus = taps_->AudioHardwareCreateProcessTap(&description, &newTapID);
  // An id of 0 counts as a failure even with noErr, because 0 in tapID_ means that there is no
  // tap.
  if (tapStatus != platform::noErr || newTapID == 0) {
    logger_.log(withNumber(Messages::tapFailed, tapStatus), LogLevel::error, TovraProcess::systemAudioCapture);
    platform::throwError(Error::tapCreationFailed);
  }
  // The tap of an earlier preparation that failed later on serves nobody any more.
  if (tapID_ != 0) destroyTap(tapID_);
  // Recorded before the property reads below, which can throw; the next preparation or the
  // destructor then finds this tap and destroys it.
  tapID_ = newTapID;
  logger_.log(withNumber(Messages::tapCreated, tapID_), LogLevel::info, TovraProcess::systemAudioCapture);

  // Two reads in a chain: the system object gives the id of the default system output device, and
  // that device gives its UID, the form in which the aggregate's description refers to it.
  const auto outputDevice = read<platform::AudioObjectID>(
      platform::kAudioObjectSystemObject, globalAddress(platform::kAudioHardwarePropertyDefaultSystemOutputDevice), 0);
  const auto uidString = read<platform::CFStringRef>(
      outputDevice, globalAddress(platform::kAudioDevicePropertyDeviceUID), nullptr);
  const std::string outputUID = platform::CFStringToString(uidString);
  // Core Audio hands over a string that the caller must release; outputUID already holds its own
  // copy of the text.
  platform::CFRelease(uidString);

  const std::string aggregateUID = platform::UUID().uuidString();
  const auto aggregate = aggregateDescription(aggregateUID, outputUID, description.uuid().uuidString());

  platform::AudioStreamBasicDescription noFormat{};
  // The format comes from the tap itself, so it can be read before the aggregate device exists.
  // startTapCapture() builds the audio format from it.
  tapStreamDescription_ =
      read<platform::AudioStreamBasicDescription>(tapID_, globalAddress(platform::kAudioTapPropertyFormat), noFormat);

  platform::AudioObjectID newDeviceID = 0;
  const auto deviceStatus = taps_->AudioHardwareCreateAggregateDevice(aggregate, &newDeviceID);
  if (deviceStatus == platform::noErr && newDeviceID != 0) {
    aggregateDeviceID_ = newDeviceID;
    logger_.log(withNumber(Messages::aggregateCreated, aggregateDeviceID_), LogLevel::info,
                TovraProcess::systemAudioCapture);
    // Set only once both the tap and the aggregate device exist. If the aggregate fails, the flag
    // stays false and the next start makes a new tap, then destroys this one.
    isTapPrepared_ = true;
    return;
  }
  logger_.log(withNumber(Messages::aggregateFailed, deviceStatus), LogLevel::error, TovraProcess::systemAudioCapture);
  platform::throwError(Error::aggregateDeviceCreationFailed);
}

// Depends on prepareCapture() for the stream description and the aggregate's id. The format is
// checked before anything is registered, so a format the platform refuses leaves no new proc
// behind.
void CoreAudioTapCapture::startTapCapture() {
  if (!tapStreamDescription_) {
    logger_.log(Messages::descriptionMissing, LogLevel::error, TovraProcess::systemAudioCapture);
    platform::throwError(Error::formatError);
  }
  auto format = platform::AVAudioFormat::make(*tapStreamDescription_);
  if (!format) {
    logger_.log(Messages::formatFailed, LogLevel::error, TovraProcess::systemAudioCapture);
    platform::throwError(Error::formatError);
  }
  logger_.log(std::string(Messages::usingFormat) + format->description(), LogLevel::info,
              TovraProcess::systemAudioCapture);

  // The weak pointer keeps the registered block from holding the source alive, which would put off
  // the destructor and its teardown. The format moves into the block, so it has to be logged
  // before this point.
  platform::AudioDeviceIOBlock block = [weakSelf = weak_from_this(), format = std::move(format)](
                                           const platform::AudioTimeStamp*, const platform::AudioBufferList* inputData,
                                           const platform::AudioTimeStamp*, platform::AudioBufferList*,
                                           const platform::AudioTimeStamp*) {
    // The locked pointer keeps the source alive until handleInput() returns, even if its last
    // outside owner lets go meanwhile.
    const auto self = weakSelf.lock();
    if (!self || !self->isRunning_.load()) return;
    self->handleInput(inputData, format);
  };

  // A proc that an earlier failed device start left registered is replaced, not piled up.
  if (deviceProcID_) destroyProc(*deviceProcID_);

  platform::AudioDeviceIOProcID procID = 0;
  const auto procStatus =
      taps_->AudioDeviceCreateIOProcIDWithBlock(&procID, aggregateDeviceID_, &captureQueue_, std::move(block));
  if (procStatus != platform::noErr || procID == 0) {
    logger_.log(withNumber(Messages::procFailed, procStatus), LogLevel::error, TovraProcess::systemAudioCapture);
    platform::throwError(Error::ioProcCreationFailed);
  }
  // Recorded before the device is started: if the start fails, the next attempt finds this proc
  // and replaces it, or the destructor removes it.
  deviceProcID_ = procID;

  const auto startStatus = taps_->AudioDeviceStart(aggregateDeviceID_, procID);
  if (startStatus != platform::noErr) {
    logger_.log(withNumber(Messages::deviceStartFailed, startStatus), LogLevel::error,
                TovraProcess::systemAudioCapture);
    platform::throwError(Error::deviceStartFailed);
  }
  logger_.log(Messages::started, LogLevel::info, TovraProcess::systemAudioCapture);
}

// The running flag drops only after the teardown, so buffers that arrive while the device is being
// stopped still go to the subscribers.
void CoreAudioTapCapture::stopCapturing() {
  const std::lock_guard lock(operationMutex_);
  logger_.log(Messages::stopping, LogLevel::info, TovraProcess::systemAudioCapture);
  if (!isRunning_.load()) platform::throwError(Error::notRunning);
  stopTapCapture();
  isRunning_.store(false);
}

// Works backwards through the start: stop the device, remove its proc, destroy the aggregate, then
// destroy the tap that the aggregate was using. A failed step is logged and the next one still
// runs, and the ids are cleared either way, so nothing is destroyed twice.
void CoreAudioTapCapture::stopTapCapture() {
  logger_.log(Messages::tearingDown, LogLevel::info, TovraProcess::systemAudioCapture);
  if (aggregateDeviceID_ != 0) {
    if (deviceProcID_) {
      const auto stopStatus = taps_->AudioDeviceStop(aggregateDeviceID_, *deviceProcID_);
      if (stopStatus != platform::noErr) {
        logger_.log(withNumber(Messages::deviceStopFailed, stopStatus), LogLevel::warning,
                    TovraProcess::systemAudioCapture);
      }
      // Has to come before the aggregate's id is cleared below, since destroyProc() passes that id
      // to the platform.
      destroyProc(*deviceProcID_);
    }
    const auto destroyStatus = taps_->AudioHardwareDestroyAggregateDevice(aggregateDeviceID_);
    if (destroyStatus != platform::noErr) {
      logger_.log(withNumber(Messages::aggregateDestroyFailed, destroyStatus), LogLevel::warning,
                  TovraProcess::systemAudioCapture);
    }
    aggregateDeviceID_ = 0;
    deviceProcID_.reset();
  }
  if (tapID_ != 0) destroyTap(tapID_);
  // Makes the next start build a new tap and aggregate device. The old stream description may
  // stay, as that preparation overwrites it before it is used.
  isTapPrepared_ = false;
  logger_.log(Messages::tornDown, LogLevel::info, TovraProcess::systemAudioCapture);
}

// The recorded id is cleared only if it is the one passed in, and also when the platform refuses,
// so a failed destroy is not tried again.
void CoreAudioTapCapture::destroyTap(platform::AudioObjectID tapID) {
  const auto status = taps_->AudioHardwareDestroyProcessTap(tapID);
  if (status != platform::noErr) {
    logger_.log(withNumber(Messages::tapDestroyFailed, status), LogLevel::warning, TovraProcess::systemAudioCapture);
  }
  if (tapID == tapID_) tapID_ = 0;
}

// Takes the id by value on purpose: callers pass *deviceProcID_, and the reset at the end would
// leave a reference to it dangling. Uses the current aggregate device, so it must run while that
// id is still set.
void CoreAudioTapCapture::destroyProc(platform::AudioDeviceIOProcID procID) {
  const auto status = taps_->AudioDeviceDestroyIOProcID(aggregateDeviceID_, procID);
  if (status != platform::noErr) {
    logger_.log(withNumber(Messages::procDestroyFailed, status), LogLevel::warning, TovraProcess::systemAudioCapture);
  }
  if (deviceProcID_ == procID) deviceProcID_.reset();
}

// Runs on the capture queue and lets no exception out to the platform code that called the block.
// Problems go to the log and cost just this buffer; the next callback starts afresh.
void CoreAudioTapCapture::handleInput(const platform::AudioBufferList* inputData,
                                      const std::shared_ptr<const platform::AVAudioFormat>& format) {
  try {
    // Wraps the device's buffers where they are: the one copy is the first channel's below.
    const auto buffer = platform::AVAudioPCMBuffer::makeNoCopy(format, inputData);
    if (!buffer) {
      logger_.log(Messages::noPCMBuffer, LogLevel::error, TovraProcess::audioProcessing);
      return;
    }
    float* const* const channels = buffer->floatChannelData();
    const auto frames = buffer->frameLength();
    // Channel data is null when the format does not hold 32-bit floats. Checking here also
    // protects the read of channels[0] below.
    if (channels == nullptr || frames == 0) {
      logger_.log(Messages::noFloatData, LogLevel::error, TovraProcess::audioProcessing);
      return;
    }
    // One channel of a planar buffer is contiguous; in an interleaved one its samples lie a frame apart.
    const float* const first = channels[0];
    // With a stride of 1 (planar), frame 3 is first[3]; with a stride of 2 (interleaved stereo),
    // it is first[6], which skips the second channel's samples.
    const std::size_t stride = buffer->stride();
    std::vector<float> samples(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) samples[frame] = first[frame * stride];
    // One input may give no chunk or several. If a subscriber throws, the remaining chunks of this
    // input are not sent.
    for (const auto& chunk : audioBuffer_.addAndGetAllSamples(samples)) audioBufferStream_.send(chunk);
  } catch (const std::exception& error) {
    logger_.log(error.what(), LogLevel::error, TovraProcess::audioProcessing);
  } catch (...) {
  }
}

}  // namespace tovra
