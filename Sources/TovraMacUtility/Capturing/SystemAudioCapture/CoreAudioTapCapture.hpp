#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Capturing/SystemAudioCapture/CoreAudioTapCaptureError.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCapture.hpp"
#include "Platform/Audio/CoreAudio.hpp"
#include "Platform/Audio/CoreAudioTaps.hpp"
#include "Platform/Foundation/NSObject.hpp"
#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Media/CoreMedia.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"
#include "Platform/Runtime/PassthroughSubject.hpp"
#include "TovraAudioProcessing/AudioBuffer.hpp"

namespace tovra {

class TovraLogger;

// System audio through a Core Audio process tap: a stereo tap of every process, put into a private
// aggregate device whose main sub-device is the default system output device, with an I/O block on
// that device. The block passes the tap's first channel on, at the tap's own rate.
//
// Ownership: made by create() and held in a std::shared_ptr; the I/O block holds the source weakly.
// The source is responsible for the tap, the aggregate device and the I/O proc whose ids it records:
// a stop tears them down, objects left by a failed start are destroyed before their ids are
// overwritten, and releasing the source destroys whatever it still records. The taps stand-in and
// the hardware view must outlive the source.
//
// Threads:
// - startCapturing() and stopCapturing() run on their caller's thread; starts and stops of one
//   source never interleave (one lock held throughout each).
// - The I/O block runs on the serial queue "CoreAudioTapCaptureQueue"; only it touches the sample
//   buffer, and the subscribers run there. It takes no lock.
// - isRunning() is atomic.
class CoreAudioTapCapture final : public platform::NSObject,
                                  public SystemAudioCapture,
                                  public std::enable_shared_from_this<CoreAudioTapCapture> {
 public:
  struct Constants {
    static constexpr const char* captureQueueLabel = "CoreAudioTapCaptureQueue";
    static constexpr const char* aggregateNamePrefix = "GlobalTap-";
    // Processes whose audio the tap leaves out: none.
    static const std::vector<platform::AudioObjectID>& excludedProcessIDs();
  };

  // Property reads ('sOut', 'uid ', and the tap's 'tfmt') go through `hardware`; the taps, the
  // aggregate device and the I/O proc are made through `taps`.
  static std::shared_ptr<CoreAudioTapCapture> create(std::shared_ptr<platform::CoreAudioTaps> taps,
                                                     platform::CoreAudioHardware& hardware);

  ~CoreAudioTapCapture() override;
  CoreAudioTapCapture(const CoreAudioTapCapture&) = delete;
  CoreAudioTapCapture& operator=(const CoreAudioTapCapture&) = delete;

  // AudioCapture
  platform::PassthroughSubject<Chunk>& audioBufferStream() override { return audioBufferStream_; }
  platform::PassthroughSubject<AudioProcessingError>& errorStream() override { return errorStream_; }
  bool isRunning() const override { return isRunning_.load(); }
  // Throws CoreAudioTapCaptureError.
  void startCapturing() override;
  // Throws notRunning; otherwise tears everything down, whatever fails on the way.
  void stopCapturing() override;

 private:
  struct Token {
    explicit Token() = default;
  };

 public:
  CoreAudioTapCapture(Token, std::shared_ptr<platform::CoreAudioTaps> taps, platform::CoreAudioHardware& hardware);

 private:
  void prepareCapture();
  void startTapCapture();
  void stopTapCapture();
  // Destroys a tap whose id is about to be replaced; a failure is logged and the id dropped.
  void destroyTap(platform::AudioObjectID tapID);
  void destroyProc(platform::AudioDeviceIOProcID procID);

  template <typename Value>
  Value read(platform::AudioObjectID objectID, const platform::AudioObjectPropertyAddress& address,
             Value defaultValue, std::uint32_t inQualifierSize = 0, const void* inQualifierData = nullptr);

  // The I/O block's work, on captureQueue_.
  void handleInput(const platform::AudioBufferList* inputData,
                   const std::shared_ptr<const platform::AVAudioFormat>& format);

  const std::shared_ptr<platform::CoreAudioTaps> taps_;
  platform::CoreAudioHardware& hardware_;

  platform::PassthroughSubject<Chunk> audioBufferStream_;
  platform::PassthroughSubject<AudioProcessingError> errorStream_;
  AudioBuffer audioBuffer_;  // only the I/O block touches it
  TovraLogger& logger_;
  platform::DispatchQueue captureQueue_;

  std::mutex operationMutex_;  // held by each start, stop and the release; guards the fields below
  bool isTapPrepared_ = false;
  platform::AudioObjectID aggregateDeviceID_ = 0;
  platform::AudioObjectID tapID_ = 0;
  std::optional<platform::AudioDeviceIOProcID> deviceProcID_;
  std::optional<platform::AudioStreamBasicDescription> tapStreamDescription_;
  std::atomic<bool> isRunning_{false};
};

}  // namespace tovra
