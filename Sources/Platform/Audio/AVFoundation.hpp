#pragma once

// Our stand-in for the AVFoundation capture layer: capture devices, device inputs, an audio data
// output whose delegate receives sample buffers on a queue, a capture session that joins them, and
// the microphone permission. These are interfaces; the platform implements them once over the
// audio backend (AudioBackend.hpp), whichever backend that is.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Audio/NSErrorException.hpp"
#include "Platform/Foundation/NSObject.hpp"
#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Media/CoreMedia.hpp"

namespace platform {

class DispatchQueue;

enum class AVMediaType { audio, video };

enum class AVAuthorizationStatus : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// Notification names and user-info keys. A session posts its notifications with itself as the
// object; a device notification carries the AVCaptureDevice.
inline constexpr char AVCaptureSessionRuntimeErrorNotification[] = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr char AVCaptureSessionDidStartRunningNotification[] = "AVCaptureSessionDidStartRunningNotification";
inline constexpr char AVCaptureSessionDidStopRunningNotification[] = "AVCaptureSessionDidStopRunningNotification";
inline constexpr char AVCaptureDeviceWasConnectedNotification[] = "AVCaptureDeviceWasConnectedNotification";
inline constexpr char AVCaptureDeviceWasDisconnectedNotification[] = "AVCaptureDeviceWasDisconnectedNotification";
// Holds a std::shared_ptr<NSError> in a runtime-error notification's userInfo, when there is one.
inline constexpr char AVCaptureSessionErrorKey[] = "AVCaptureSessionErrorKey";

// The output settings of an audio data output: the settings dictionary of AVFAudio.hpp, read with
// its settingNumber (AVSampleRateKey, AVNumberOfChannelsKey, AVFormatIDKey); a key that is absent
// keeps the device's own value.
using AVCaptureAudioSettings = AVAudioSettings;

// A capture device. Its uniqueID is the Core Audio UID of the same hardware, so the two views agree.
// One device object stands for one piece of hardware while it is connected: looking it up again
// yields the same object.
class AVCaptureDevice : public NSObject {
 public:
  virtual std::string uniqueID() const = 0;
  virtual std::string localizedName() const = 0;
  // Throws NSErrorException when the device refuses; every successful lock wants one unlock.
  virtual void lockForConfiguration() = 0;
  virtual void unlockForConfiguration() = 0;
};

class AVCaptureInput : public NSObject {};

class AVCaptureDeviceInput : public AVCaptureInput {
 public:
  virtual std::shared_ptr<AVCaptureDevice> device() const = 0;
};

// The link between a session's input and one of its outputs; handed to the delegate with each buffer.
class AVCaptureConnection : public NSObject {};

class AVCaptureOutput : public NSObject {};

class AVCaptureAudioDataOutput;

// Receives the buffers of an audio data output. Deliberately not an NSObject: the class that
// implements it usually is one already.
class AVCaptureAudioDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureAudioDataOutputSampleBufferDelegate() = default;
  // Runs on the queue given with the delegate, one buffer at a time, in capture order. The buffer
  // is in the output's settings: linear PCM, 32-bit float, interleaved, the settings' rate and
  // channel count.
  virtual void captureOutput(AVCaptureOutput& output, std::shared_ptr<const CMSampleBuffer> sampleBuffer,
                             AVCaptureConnection& connection) = 0;
};

class AVCaptureAudioDataOutput : public AVCaptureOutput {
 public:
  virtual AVCaptureAudioSettings audioSettings() const = 0;
  // Throws std::invalid_argument for settings no output can deliver: a format other than linear
  // PCM, or a rate or channel count that is not positive.
  virtual void setAudioSettings(const AVCaptureAudioSettings& settings) = 0;
  // The delegate is held weakly: once it is gone, its buffers are dropped. queue must outlive the
  // output (or be replaced first). A null delegate or queue stops delivery.
  virtual void setSampleBufferDelegate(std::weak_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> delegate,
                                       DispatchQueue* queue) = 0;
  virtual std::shared_ptr<AVCaptureAudioDataOutputSampleBufferDelegate> sampleBufferDelegate() const = 0;
  virtual DispatchQueue* sampleBufferCallbackQueue() const = 0;
};

// Joins one device input to its outputs. Configuration (inputs, outputs) may be changed from any
// thread, also while the session runs; startRunning and stopRunning block until the session has
// started or stopped, and isRunning may be read from any thread.
class AVCaptureSession : public NSObject {
 public:
  virtual std::vector<std::shared_ptr<AVCaptureInput>> inputs() const = 0;
  virtual std::vector<std::shared_ptr<AVCaptureOutput>> outputs() const = 0;
  virtual bool canAddInput(const std::shared_ptr<AVCaptureInput>& input) const = 0;
  // Throws std::logic_error when canAddInput is false.
  virtual void addInput(const std::shared_ptr<AVCaptureInput>& input) = 0;
  virtual void removeInput(const std::shared_ptr<AVCaptureInput>& input) = 0;
  virtual bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const = 0;
  // Throws std::logic_error when canAddOutput is false.
  virtual void addOutput(const std::shared_ptr<AVCaptureOutput>& output) = 0;
  virtual void removeOutput(const std::shared_ptr<AVCaptureOutput>& output) = 0;
  // Posts AVCaptureSessionDidStartRunningNotification when it starts; nothing when it runs already.
  virtual void startRunning() = 0;
  // Posts AVCaptureSessionDidStopRunningNotification when it stops. Once it returns no new buffer is
  // handed to a delegate queue; buffers already queued are still delivered.
  virtual void stopRunning() = 0;
  virtual bool isRunning() const = 0;
};

// The entry points of the capture layer: the class methods of AVCaptureDevice and the factories of
// the other types. Safe to call from any thread.
class AVFoundation {
 public:
  virtual ~AVFoundation() = default;

  virtual std::shared_ptr<AVCaptureSession> makeCaptureSession() = 0;
  virtual std::shared_ptr<AVCaptureAudioDataOutput> makeAudioDataOutput() = 0;
  // Throws NSErrorException when the device cannot give an input.
  virtual std::shared_ptr<AVCaptureDeviceInput> makeDeviceInput(const std::shared_ptr<AVCaptureDevice>& device) = 0;

  // The system's default device for the media type, or null.
  virtual std::shared_ptr<AVCaptureDevice> defaultDevice(AVMediaType mediaType) = 0;
  // The connected capture device with this unique id, or null.
  virtual std::shared_ptr<AVCaptureDevice> deviceWithUniqueID(std::string_view uniqueID) = 0;

  virtual AVAuthorizationStatus authorizationStatus(AVMediaType mediaType) = 0;
  // Asks the user when undecided. The completion runs later, once, on a thread of the platform's
  // (never the caller's, never before requestAccess returns), with whether access is granted.
  virtual void requestAccess(AVMediaType mediaType, std::function<void(bool granted)> completion) = 0;
};

}  // namespace platform
