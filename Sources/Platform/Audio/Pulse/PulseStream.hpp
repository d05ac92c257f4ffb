#pragma once

// A record stream on the sound server: an input stream records a source, a loopback stream records
// the monitor of a sink. The server converts to the stream's format (float32, the wanted rate and
// channel count); a non-interleaved format is split into planes on our side.
//
// Threads: libpulse hands data to the main-loop thread; FrameHandOver copies it to the stream's own
// delivery thread, where the frames and failure callbacks run without any lock held (so they may
// call back into the backend, this stream's stop() included). start() and stop() from the owner's
// threads are serialised; stop() from inside a callback returns at once. Calling start() from inside
// one of the stream's own callbacks is refused with streamFailed (it would have to wait for itself).
//
// Every start asks the server for 10 ms fragments with adjusted latency (the server's default is
// about two seconds) and reports what it granted through the connection's info sink.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <pulse/stream.h>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/Pulse/FrameHandOver.hpp"

namespace platform {

class PulseServerConnection;

class PulseStream final : public BackendStream {
 public:
  struct Constants {
    static constexpr std::chrono::microseconds requestedFragment{10'000};
    static constexpr const char* streamName = "Tovra capture";
  };

  PulseStream(std::shared_ptr<PulseServerConnection> connection, BackendStreamKind kind, BackendDeviceID device,
              const BackendStreamFormat& format, BackendStreamCallbacks callbacks);
  ~PulseStream() override;

  const BackendStreamFormat& format() const noexcept override { return format_; }
  BackendDeviceID device() const noexcept override { return device_; }
  std::error_code start() override;
  void stop() override;
  bool isRunning() const noexcept override;

  // The fragment the server granted at the last successful start; none before one.
  std::optional<std::chrono::microseconds> grantedLatency() const;

 private:
  std::error_code connectLocked(const std::string& sourceName);
  void releaseLocked();

  static void dataReady(pa_stream* stream, std::size_t bytes, void* userdata);
  static void stateChanged(pa_stream* stream, void* userdata);

  const std::shared_ptr<PulseServerConnection> connection_;
  const BackendStreamKind kind_;
  const BackendDeviceID device_;
  const BackendStreamFormat format_;
  FrameHandOver handOver_;
  std::mutex controlMutex_;  // serialises start() and stop() of the owner's threads

  // Under the main-loop lock.
  pa_stream* stream_ = nullptr;
  bool ready_ = false;

  std::atomic<std::int64_t> grantedMicroseconds_{-1};
};

}  // namespace platform
