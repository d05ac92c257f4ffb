#pragma once

// The one seam between the framework stand-ins (AVFoundation, Core Audio, ScreenCaptureKit, the
// process tap) and whatever really makes sound: the simulated audio system or a sound server. It
// speaks of hardware and streams, never of macOS types, so each stand-in is written once over it and
// a new backend is one folder that implements only this.
//
// Threads, for every backend:
// - Every member may be called from any thread, also from several at once, except where a member
//   says otherwise.
// - Callbacks (stream frames, stream failures, device changes, permission answers) run on threads of
//   the backend, never on the caller's thread during the call that registers them, and never while
//   the backend holds a lock of its own, so a callback may call back into the backend.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/Audio/DeliveryTracker.hpp"
#include "Platform/Audio/FaultPlan.hpp"
#include "Platform/Runtime/AnyCancellable.hpp"

namespace platform {

// A device's id: stable while the device is connected and never reused by the same backend, so a
// stale id names nothing rather than another device. 0 names no device. Ids stay below
// CoreAudioHardware::Constants::firstMadeObjectID (0x40000000), above which the stand-ins number
// the objects they make; a backend that runs out refuses new devices.
using BackendDeviceID = std::uint32_t;
inline constexpr BackendDeviceID noBackendDevice = 0;

struct BackendDevice {
  BackendDeviceID id = noBackendDevice;
  // Stable across reconnections and restarts; the Core Audio UID and the capture device's unique id.
  std::string uid;
  // For people: the capture device's localized name.
  std::string name;
  std::vector<std::uint32_t> inputStreams;   // channels of each input stream
  std::vector<std::uint32_t> outputStreams;  // channels of each output stream
  double nominalSampleRate = 48'000.0;
  // Offered by the capture layer as a capture device. False for inputs that only mirror an output
  // (a sink's monitor) or that the capture layer does not know.
  bool isCaptureDevice = false;

  std::uint32_t inputChannels() const noexcept { return sum(inputStreams); }
  std::uint32_t outputChannels() const noexcept { return sum(outputStreams); }

 private:
  static std::uint32_t sum(const std::vector<std::uint32_t>& streams) noexcept {
    std::uint32_t total = 0;
    for (const auto channels : streams) total += channels;
    return total;
  }
};

struct BackendDeviceChange {
  enum class Kind { added, removed, defaultInputChanged, defaultOutputChanged };
  Kind kind;
  // added / removed: that device as it was. Default changes: the new default, or a device with id
  // noBackendDevice when there is none.
  BackendDevice device;
};

// Samples are always 32-bit float in native byte order.
struct BackendStreamFormat {
  double sampleRate = 48'000.0;
  std::uint32_t channels = 1;
  bool interleaved = true;

  friend bool operator==(const BackendStreamFormat&, const BackendStreamFormat&) = default;
};

// One hand-over of captured frames, valid only during the callback that receives it.
struct BackendFrames {
  // Interleaved: one plane of frames * channels samples. Otherwise one plane per channel of
  // `frames` samples each.
  std::span<const float* const> planes;
  std::uint32_t frames = 0;
  // CLOCK_MONOTONIC time of the first frame, in nanoseconds.
  std::uint64_t hostTimeNanoseconds = 0;
};

// Why a running stream ended without being stopped.
struct BackendFailure {
  enum class Kind { deviceLost, serverGone, other };
  Kind kind = Kind::other;
  std::string message;
};

enum class BackendStreamKind {
  input,     // what an input device picks up
  loopback,  // what an output device plays
};

struct BackendStreamCallbacks {
  // On one backend thread per stream, one hand-over at a time, in capture order, only between a
  // successful start() and the return of stop().
  std::function<void(const BackendFrames&)> frames;
  // At most once per start, on a backend thread, after the last frames callback of that start; the
  // stream then counts as stopped (isRunning() false) without stop() having been called.
  std::function<void(const BackendFailure&)> failure;
};

// A stream opened on one device with a format chosen by its owner; the backend converts whatever the
// device has into that format (rate, channel count, layout), so the owner never sees another.
class BackendStream {
 public:
  virtual ~BackendStream() = default;  // a running stream is stopped first, with stop()'s barrier

  virtual const BackendStreamFormat& format() const noexcept = 0;
  virtual BackendDeviceID device() const noexcept = 0;
  // Starts delivery. An empty code on success, also when it runs already.
  virtual std::error_code start() = 0;
  // A barrier: once it returns no frames or failure callback runs and none will. Called from inside
  // one of this stream's own callbacks it returns at once and no further callback starts; the
  // stream may then even be destroyed there (its owner going from inside the callback), so a
  // backend keeps what the running callback needs alive by itself. Nothing when it does not run.
  virtual void stop() = 0;
  virtual bool isRunning() const noexcept = 0;
};

enum class BackendPermission { microphone, screenCapture };
enum class BackendPermissionState { undecided, granted, denied, restricted };

struct BackendDisplay {
  std::uint32_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct BackendApplication {
  std::int32_t processID = 0;
  std::string name;
  // Absent where the application has none (and always where the backend knows of no such thing).
  std::optional<std::string> bundleIdentifier;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // The name the registry knows the backend by ("simulated", "pulse").
  virtual std::string_view name() const noexcept = 0;

  // ---- Devices, in the backend's order (the order in which they appeared).
  virtual std::vector<BackendDevice> devices() const = 0;
  virtual std::optional<BackendDevice> device(BackendDeviceID id) const = 0;
  virtual BackendDeviceID defaultInputDevice() const = 0;
  virtual BackendDeviceID defaultOutputDevice() const = 0;
  // Every change after the call, until the handle is cancelled or destroyed; once cancel() returns no
  // further call starts. Changes reach every observer in the order they happened.
  [[nodiscard]] virtual AnyCancellable observeDevices(std::function<void(const BackendDeviceChange&)> observer) = 0;

  // ---- Streams. Null with a code when the device is unknown, has no such direction, or the format
  // cannot be delivered (no channels, no positive rate). The callbacks are kept by the stream.
  virtual std::unique_ptr<BackendStream> openStream(BackendStreamKind kind, BackendDeviceID device,
                                                    const BackendStreamFormat& wanted,
                                                    BackendStreamCallbacks callbacks, std::error_code& error) = 0;

  // ---- Permissions.
  virtual BackendPermissionState permissionState(BackendPermission permission) const = 0;
  // Asks the user while undecided. The completion runs once, later, on a backend thread (never before
  // the call returns), with whether access is granted.
  virtual void requestPermission(BackendPermission permission, std::function<void(bool granted)> completion) = 0;

  // ---- What screen capture can see.
  virtual std::vector<BackendDisplay> displays() const = 0;
  virtual std::vector<BackendApplication> runningApplications() const = 0;
  // Whether the process-tap stand-in can be offered on this backend.
  virtual bool processTapAvailable() const = 0;

  // ---- Faults the stand-ins consult before a call that the platform lets fail. A real backend's
  // plan stays empty; the simulated one hands it to tests.
  virtual FaultPlan& faultPlan() noexcept = 0;

  // ---- Where the stand-ins hand captured buffers to their consumers' queues, so that a test clock
  // can wait for them (DeliveryTracker.hpp). Kept here, beside the streams that feed it, so every
  // stand-in made over the same backend counts into one tracker.
  DeliveryTracker& deliveries() noexcept { return deliveries_; }

 private:
  DeliveryTracker deliveries_;
};

// The error category of backend codes: the values of BackendError, with their texts as messages.
enum class BackendError {
  unknownDevice = 1,
  noSuchDirection,
  unsupportedFormat,
  serverUnavailable,
  streamFailed,
};
const std::error_category& backendErrorCategory() noexcept;
// The name std::error_code looks for, so a BackendError converts to a code directly.
std::error_code make_error_code(BackendError error) noexcept;

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::BackendError> : std::true_type {};
