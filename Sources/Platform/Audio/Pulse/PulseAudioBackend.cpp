/*
 * Implements the backend interface as a thin layer over one shared server connection, which owns
 * the device table, the serial queue and the link to the server. Device queries first give a lost
 * connection a chance to return and then read the table. Opening a stream goes further: it checks
 * the format, insists on a connection and validates the device before it builds the stream, which
 * shares ownership of the connection. The free functions at the end wrap creation for callers and
 * for the registry.
 */
#include "Platform/Audio/Pulse/PulseAudioBackend.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <pulse/sample.h>

#include "Platform/Audio/Pulse/PulseServerConnection.hpp"
#include "Platform/Audio/Pulse/PulseStream.hpp"

namespace platform {

namespace {

// The rate has to be a whole number because libpulse's sample specification holds an integer:
// 44100.0 passes, 44100.5 does not. A NaN rate fails the first comparison.
bool deliverable(const BackendStreamFormat& format) {
  return format.channels > 0 && format.channels <= PA_CHANNELS_MAX && format.sampleRate >= 1.0 &&
         format.sampleRate <= static_cast<double>(PA_RATE_MAX) && std::floor(format.sampleRate) == format.sampleRate;
}

}  // namespace

std::shared_ptr<PulseAudioBackend> PulseAudioBackend::make(PulseAudioBackendOptions options) {
  std::shared_ptr<PulseServerConnection> connection =
      PulseServerConnection::make({options.connectTimeout, std::move(options.info)});
  // The first connection is made here, so a caller gets null rather than a backend that has never
  // reached a server.
  if (!connection || !connection->ensureConnected()) return nullptr;
  return std::shared_ptr<PulseAudioBackend>(new PulseAudioBackend(std::move(connection)));
}

PulseAudioBackend::PulseAudioBackend(std::shared_ptr<PulseServerConnection> connection)
    : connection_(std::move(connection)) {}

PulseAudioBackend::~PulseAudioBackend() = default;

// Queries look for a server that came back, at most once per retry interval; see reconnectIfDue().
std::vector<BackendDevice> PulseAudioBackend::devices() const {
  // Returns at once while connected; otherwise this query may block for as long as the connection
  // attempt takes.
  connection_->reconnectIfDue();
  return connection_->devices();
}

std::optional<BackendDevice> PulseAudioBackend::device(BackendDeviceID id) const {
  connection_->reconnectIfDue();
  return connection_->device(id);
}

BackendDeviceID PulseAudioBackend::defaultInputDevice() const {
  connection_->reconnectIfDue();
  return connection_->defaultInputDevice();
}

BackendDeviceID PulseAudioBackend::defaultOutputDevice() const {
  connection_->reconnectIfDue();
  return connection_->defaultOutputDevice();
}

AnyCancellable PulseAudioBackend::observeDevices(std::function<void(const BackendDeviceChange&)> observer) {
  return connection_->observeDevices(std::move(observer));
}

std::unique_ptr<BackendStream> PulseAudioBackend::openStream(BackendStreamKind kind, BackendDeviceID device,
                                                             const BackendStreamFormat& wanted,
                                                             BackendStreamCallbacks callbacks, std::error_code& error) {
  error.clear();
  if (!deliverable(wanted)) {
    error = BackendError::unsupportedFormat;
    return nullptr;
  }
  // A server lost since the last stream is looked for again here; its devices come back with new ids.
  if (!connection_->ensureConnected()) {
    error = BackendError::serverUnavailable;
    return nullptr;
  }
  // Only the check matters here, so the target is dropped; recordTarget() has set `error` when it
  // finds none. The stream gets the device id.
  if (!connection_->recordTarget(kind, device, error)) return nullptr;
  return std::make_unique<PulseStream>(connection_, kind, device, wanted, std::move(callbacks));
}

BackendPermissionState PulseAudioBackend::permissionState(BackendPermission /*permission*/) const {
  return BackendPermissionState::granted;
}

void PulseAudioBackend::requestPermission(BackendPermission /*permission*/, std::function<void(bool granted)> completion) {
  if (!completion) return;
  // Posted rather than called directly, so the answer arrives on the connection's queue like the
  // device changes do.
  connection_->post([completion = std::move(completion)] { completion(true); });
}

std::vector<BackendDisplay> PulseAudioBackend::displays() const { return {Constants::display}; }

// Unlike the device queries this does not try to reconnect; without a server the list is empty.
std::vector<BackendApplication> PulseAudioBackend::runningApplications() const { return connection_->sinkInputs(); }

bool PulseAudioBackend::isConnected() const { return connection_->isConnected(); }

std::optional<std::chrono::microseconds> PulseAudioBackend::grantedLatency(const BackendStream& stream) {
  // The cast of a pointer gives null for another backend's stream, where a cast of the reference
  // would throw.
  const auto* pulse = dynamic_cast<const PulseStream*>(&stream);
  if (pulse == nullptr) return std::nullopt;
  return pulse->grantedLatency();
}

std::shared_ptr<AudioBackend> makePulseAudioBackend(std::chrono::milliseconds connectTimeout) {
  PulseAudioBackendOptions options;
  options.connectTimeout = connectTimeout;
  return PulseAudioBackend::make(std::move(options));
}

std::shared_ptr<AudioBackend> makePulseAudioBackend(PulseAudioBackendOptions options) {
  return PulseAudioBackend::make(std::move(options));
}

void registerPulseAudioBackend(AudioBackendRegistry& registry) {
  PulseAudioBackendOptions options;
  // The registry is captured by reference and has to outlive every backend made with these
  // options.
  options.info = [&registry](std::string_view message) { registry.info(message); };
  registerPulseAudioBackend(registry, std::move(options));
}

void registerPulseAudioBackend(AudioBackendRegistry& registry, PulseAudioBackendOptions options) {
  // The factory passes its stored options by copy, so it can be called more than once.
  registry.add(std::string(PulseAudioBackend::Constants::name),
               [options = std::move(options)] { return makePulseAudioBackend(options); });
}

}  // namespace platform
