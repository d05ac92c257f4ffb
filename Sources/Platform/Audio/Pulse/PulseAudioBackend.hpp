#pragma once

// The audio backend over a PulseAudio server (or PipeWire's PulseAudio service): the server's
// sources and sinks are the devices, its defaults are the default devices, input streams record a
// source and loopback streams record the monitor of a sink. One connection to the server per
// backend, on libpulse's threaded main loop; a process makes one backend.
//
// Devices: sources have input channels, sinks output channels; a sink's monitor is listed as a
// device of its own with input channels that is no capture device. Ids are our own, from 100 up,
// never reused; the server's names are the UIDs, its descriptions the names.
//
// Threads, beyond AudioBackend's rules: device observers and permission answers run on the
// connection's serial queue; each stream's callbacks run on a delivery thread of that stream (see
// PulseStream.hpp). None of them runs with a lock of the backend or of libpulse held.
//
// A lost server ends every running stream with a serverGone failure and removes every device; the
// next openStream() or start() connects again, and so do device queries, at most once a second, so
// that the defaults of a server that came back can be found. A vanished device ends its streams
// with deviceLost.
// Permissions are always granted, there is one display, the running applications are the server's
// sink inputs (no bundle identifiers here), and the process tap is offered.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/AudioBackendRegistry.hpp"
#include "Platform/Audio/FaultPlan.hpp"

namespace platform {

class PulseServerConnection;

struct PulseAudioBackendOptions {
  // How long the first connection, a reconnection and a stream's start may wait for the server.
  std::chrono::milliseconds connectTimeout{500};
  // What the backend would log at info level (the granted latency of each start, a lost server);
  // this layer has no logger, so the caller routes it to its own. Runs on a backend thread.
  std::function<void(std::string_view)> info;
};

class PulseAudioBackend final : public AudioBackend {
 public:
  struct Constants {
    static constexpr std::string_view name = "pulse";
    static constexpr BackendDisplay display{1, 1920, 1080};
  };

  // Null when libpulse's main loop cannot start or no server answers within the time-out.
  static std::shared_ptr<PulseAudioBackend> make(PulseAudioBackendOptions options);
  ~PulseAudioBackend() override;

  std::string_view name() const noexcept override { return Constants::name; }

  std::vector<BackendDevice> devices() const override;
  std::optional<BackendDevice> device(BackendDeviceID id) const override;
  BackendDeviceID defaultInputDevice() const override;
  BackendDeviceID defaultOutputDevice() const override;
  [[nodiscard]] AnyCancellable observeDevices(std::function<void(const BackendDeviceChange&)> observer) override;

  std::unique_ptr<BackendStream> openStream(BackendStreamKind kind, BackendDeviceID device,
                                            const BackendStreamFormat& wanted, BackendStreamCallbacks callbacks,
                                            std::error_code& error) override;

  BackendPermissionState permissionState(BackendPermission permission) const override;
  void requestPermission(BackendPermission permission, std::function<void(bool granted)> completion) override;

  std::vector<BackendDisplay> displays() const override;
  std::vector<BackendApplication> runningApplications() const override;
  bool processTapAvailable() const override { return true; }

  FaultPlan& faultPlan() noexcept override { return faultPlan_; }

  // Whether the server connection stands now (it is made again on the next stream).
  bool isConnected() const;
  // The fragment the server granted the stream at its last start; none for a stream of another
  // backend or one that never started.
  static std::optional<std::chrono::microseconds> grantedLatency(const BackendStream& stream);

 private:
  explicit PulseAudioBackend(std::shared_ptr<PulseServerConnection> connection);

  std::shared_ptr<PulseServerConnection> connection_;
  FaultPlan faultPlan_;  // stays empty: the server decides what fails
};

// The backend when a server answers within `connectTimeout`, null otherwise.
std::shared_ptr<AudioBackend> makePulseAudioBackend(std::chrono::milliseconds connectTimeout);
std::shared_ptr<AudioBackend> makePulseAudioBackend(PulseAudioBackendOptions options);

// Adds the backend to the registry under "pulse"; without options its info lines go to the
// registry's info log.
void registerPulseAudioBackend(AudioBackendRegistry& registry);
void registerPulseAudioBackend(AudioBackendRegistry& registry, PulseAudioBackendOptions options);

}  // namespace platform
