/*
 * Runs one record stream on the sound server from connection to teardown. start() readies the
 * hand-over, then connects a pa_stream under the main-loop lock and waits there until the server
 * reports it ready. From then on dataReady() pushes time-stamped frames into the hand-over, and
 * stateChanged() turns an end that came from the server into a failure. Both callbacks run with
 * the main-loop lock held, which is what guards stream_ and ready_. Stopping has a fixed order:
 * stop the hand-over, release the pa_stream, then join the delivery thread with the main-loop lock
 * given up.
 */
#include "Platform/Audio/Pulse/PulseStream.hpp"

#include <ctime>
#include <string>
#include <utility>

#include <pulse/error.h>

#include "Platform/Audio/Pulse/PulseLock.hpp"
#include "Platform/Audio/Pulse/PulseServerConnection.hpp"

namespace platform {

namespace {

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened to 64 bits before the multiplication, so a narrow time_t cannot
  // overflow: 2 s and 5 ns give 2'000'000'005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

PulseStream::PulseStream(std::shared_ptr<PulseServerConnection> connection, BackendStreamKind kind,
                         BackendDeviceID device, const BackendStreamFormat& format, BackendStreamCallbacks callbacks)
    : connection_(std::move(connection)), kind_(kind), device_(device), format_(format),
      handOver_(format, std::move(callbacks)) {}

PulseStream::~PulseStream() {
  stop();
  const PulseLock lock(connection_->mainLoop());
  releaseLocked();
}

bool PulseStream::isRunning() const noexcept { return handOver_.isRunning(); }

std::optional<std::chrono::microseconds> PulseStream::grantedLatency() const {
  // Negative means that no start has been granted a fragment yet. Stopping does not reset the
  // value, so the last grant stays readable.
  const auto granted = grantedMicroseconds_.load();
  if (granted < 0) return std::nullopt;
  return std::chrono::microseconds(granted);
}

std::error_code PulseStream::start() {
  // Must come before controlMutex_ is taken: another thread may hold it while joining this very
  // thread.
  if (handOver_.onDeliveryThread()) {
    return handOver_.isRunning() ? std::error_code{} : make_error_code(BackendError::streamFailed);
  }
  const std::lock_guard control(controlMutex_);
  if (handOver_.isRunning()) return {};
  handOver_.join();  // the delivery thread of a start that failed or was stopped from inside

  if (!connection_->ensureConnected()) return BackendError::serverUnavailable;
  std::error_code error;
  const auto target = connection_->recordTarget(kind_, device_, error);
  if (!target) return error;

  // Has to precede the connection, because dataReady() may push frames before connectLocked() has
  // returned.
  handOver_.begin();
  {
    const PulseLock lock(connection_->mainLoop());
    // A stream ended by the server is still in stream_, since stateChanged() only clears ready_;
    // connectLocked() would overwrite the pointer and leak it.
    releaseLocked();
    error = connectLocked(target->sourceName);
    if (error) releaseLocked();
  }
  if (error) {
    handOver_.requestStop();
    handOver_.join();
    return error;
  }
  const auto granted = grantedLatency();
  connection_->info("PulseAudio granted " + std::to_string(granted ? granted->count() : 0) +
                    " us fragments (asked " + std::to_string(Constants::requestedFragment.count()) +
                    " us) for recording " + target->sourceName);
  return {};
}

// Needs the main-loop lock. On an error stream_ may be left set, and the caller releases it.
std::error_code PulseStream::connectLocked(const std::string& sourceName) {
  pa_context* context = connection_->contextLocked();
  if (context == nullptr) return BackendError::serverUnavailable;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format_.sampleRate),
                            static_cast<std::uint8_t>(format_.channels)};
  stream_ = pa_stream_new(context, Constants::streamName, &spec, nullptr);
  if (stream_ == nullptr) return BackendError::unsupportedFormat;
  // While this is false, stateChanged() only wakes the wait below, so a failed connection is
  // reported by start()'s result and not by the failure callback as well.
  ready_ = false;
  pa_stream_set_state_callback(stream_, &PulseStream::stateChanged, this);
  pa_stream_set_read_callback(stream_, &PulseStream::dataReady, this);

  pa_buffer_attr attributes{};
  // The value -1 leaves a field to the server; tlength, prebuf and minreq matter for playback
  // only.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  // Asking for 10'000 us at 48 kHz in stereo gives 480 frames of 8 bytes, so 3840 bytes.
  attributes.fragsize =
      static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(Constants::requestedFragment.count()), &spec));
  // Adjusted latency makes the fragment the latency of the whole path; DONT_MOVE makes a vanished
  // device end the stream instead of moving it to another one behind its owner's back.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, sourceName.c_str(), &attributes, flags) < 0) return BackendError::streamFailed;

  const auto deadline = std::chrono::steady_clock::now() + connection_->connectTimeout();
  // The main loop's signal is shared, so a wake-up may concern something else; the state is read
  // again each time. One deadline spans all rounds, so unrelated signals cannot prolong the wait.
  for (;;) {
    const auto state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      return pa_context_errno(context) == PA_ERR_NOENTITY ? make_error_code(BackendError::unknownDevice)
                                                          : make_error_code(BackendError::streamFailed);
    }
    if (!connection_->waitSignalLocked(deadline) && std::chrono::steady_clock::now() >= deadline) {
      return BackendError::streamFailed;
    }
  }
  ready_ = true;
  if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_); granted != nullptr) {
    grantedMicroseconds_ = static_cast<std::int64_t>(pa_bytes_to_usec(granted->fragsize, &spec));
  }
  return {};
}

void PulseStream::stop() {
  // This path neither takes controlMutex_ nor joins, as the thread cannot wait for itself. A later
  // start() or stop() from another thread does the join.
  if (handOver_.onDeliveryThread()) {
    // From inside a callback: no further callback, and the server stops sending at once.
    handOver_.requestStop();
    const PulseLock lock(connection_->mainLoop());
    releaseLocked();
    return;
  }
  const std::lock_guard control(controlMutex_);
  handOver_.requestStop();
  {
    const PulseLock lock(connection_->mainLoop());
    releaseLocked();
  }
  // Joined without the main-loop lock, because a callback still running on the delivery thread may
  // need that lock for its own stop().
  handOver_.join();
}

// Does nothing when there is no stream, so it can be called repeatedly. The callbacks carry a raw
// pointer to this object and are removed before the stream is let go.
void PulseStream::releaseLocked() {
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  ready_ = false;
}

void PulseStream::dataReady(pa_stream* stream, std::size_t /*bytes*/, void* userdata) {
  auto& self = *static_cast<PulseStream*>(userdata);
  const std::size_t frameBytes = sizeof(float) * self.format_.channels;
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // With zero bytes there is no fragment to drop, so the loop ends without pa_stream_drop().
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // data is null for a hole in the record buffer: nothing was captured there.
    if (data != nullptr) {
      // In stereo 3840 bytes are 480 frames, which at 48 kHz span 10'000'000 ns.
      const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
      const auto span = static_cast<std::uint64_t>(frames) * 1'000'000'000ULL /
                        static_cast<std::uint64_t>(self.format_.sampleRate);
      // The last frame arrived just now; the first one `span` earlier.
      self.handOver_.push(static_cast<const float*>(data), frames, monotonicNanoseconds() - span);
    }
    // Holes are dropped too; otherwise the next peek would return the same one and the loop would
    // not end.
    pa_stream_drop(stream);
  }
}

void PulseStream::stateChanged(pa_stream* stream, void* userdata) {
  auto& self = *static_cast<PulseStream*>(userdata);
  const auto state = pa_stream_get_state(stream);
  pa_threaded_mainloop_signal(self.connection_->mainLoop(), 0);
  if (PA_STREAM_IS_GOOD(state) || !self.ready_) return;
  // Ended by the server, not by us (we drop the callbacks before we disconnect).
  self.ready_ = false;
  pa_context* context = pa_stream_get_context(stream);
  const int code = pa_context_errno(context);
  BackendFailure failure;
  // The context is checked first, since losing the server ends its streams as well and would
  // otherwise look like a fault of the device or stream.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    failure.kind = BackendFailure::Kind::serverGone;
    failure.message = std::string("The sound server is gone: ") + pa_strerror(code);
  } else if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) {
    failure.kind = BackendFailure::Kind::deviceLost;
    failure.message = "The audio device is gone";
  } else {
    failure.message = std::string("The audio stream failed: ") + pa_strerror(code);
  }
  self.handOver_.fail(std::move(failure));
}

}  // namespace platform
