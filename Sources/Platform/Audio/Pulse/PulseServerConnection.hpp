#pragma once

// The one connection of a PulseAudio backend to the sound server: libpulse's threaded main loop,
// the context on it, and the server's sinks and sources kept up to date from the server's events.
// Streams share it. When the server goes away the devices go with it (observers see them removed);
// ensureConnected() connects afresh, with a new context, for whoever needs the server next.
//
// Threads: libpulse calls back on the main-loop thread with the main-loop lock held; there this
// class only updates its table and queues work. Device observers and the info sink run on a
// serial queue of the connection's own, with no lock held. Lock order: the main-loop lock, then
// the table's mutex; nothing takes the main-loop lock while it holds the table's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>

#include "Platform/Audio/AudioBackend.hpp"
#include "Platform/Audio/Pulse/PulseDeviceTable.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"

namespace platform {

class PulseServerConnection {
 public:
  struct Options {
    // How long a connection attempt, and a stream's start, may wait for the server.
    std::chrono::milliseconds connectTimeout{500};
    // Receives what the backend has to tell (granted latencies, a lost server). The platform layer
    // has no logger; the caller routes these to its own. Runs on the connection's queue.
    std::function<void(std::string_view)> info;
  };
  struct Constants {
    static constexpr const char* clientName = "Tovra capture";
    static constexpr const char* queueLabel = "pulse.notifications";
    static constexpr std::chrono::seconds retryInterval{1};
  };
  // What a stream needs to record from a device.
  struct RecordTarget {
    BackendDevice device;
    std::string sourceName;
  };

  // Null when the main loop cannot start. Does not connect yet.
  static std::unique_ptr<PulseServerConnection> make(Options options);
  ~PulseServerConnection();
  PulseServerConnection(const PulseServerConnection&) = delete;
  PulseServerConnection& operator=(const PulseServerConnection&) = delete;

  // Connected on return, or false once the time-out passed or the server refused. Blocks; never on
  // the main-loop thread (there it only reports the state).
  bool ensureConnected();
  // Connects again when the connection is down and the last try is at least
  // Constants::retryInterval ago, so that device queries find a server that came back without
  // every query waiting on a server that is gone.
  void reconnectIfDue();
  bool isConnected() const noexcept { return connected_; }

  pa_threaded_mainloop* mainLoop() const noexcept { return mainLoop_; }
  // The current context; only under the main-loop lock.
  pa_context* contextLocked() const noexcept { return context_; }
  std::chrono::milliseconds connectTimeout() const noexcept { return options_.connectTimeout; }
  // Waits, under the main-loop lock, until the operation ends or `deadline` passes; unrefs it.
  // Whatever the operation's callback does must signal the main loop.
  bool waitLocked(pa_operation* operation, std::chrono::steady_clock::time_point deadline);
  // Waits, under the main-loop lock, for a signal of the main loop or the deadline; false when the
  // deadline passed. A timer on the main loop wakes the wait, so nothing polls.
  bool waitSignalLocked(std::chrono::steady_clock::time_point deadline);

  std::vector<BackendDevice> devices() const;
  std::optional<BackendDevice> device(BackendDeviceID id) const;
  BackendDeviceID defaultInputDevice() const;
  BackendDeviceID defaultOutputDevice() const;
  // The source to record for a stream of that kind on that device: the device itself for input,
  // the sink's monitor for loopback. An error when the device is unknown or lacks the direction.
  std::optional<RecordTarget> recordTarget(BackendStreamKind kind, BackendDeviceID id, std::error_code& error) const;

  [[nodiscard]] AnyCancellable observeDevices(std::function<void(const BackendDeviceChange&)> observer);
  // The server's sink inputs; empty when not connected.
  std::vector<BackendApplication> sinkInputs();

  // Runs the job on the connection's queue.
  void post(std::function<void()> job);
  // Hands the text to the info sink, on the connection's queue.
  void info(std::string message);

 private:
  struct Observer {
    std::recursive_mutex mutex;  // held while it runs, so cancel() waits for a running call
    // Also read without the mutex, by the main loop when it drops cancelled observers: that thread
    // must never wait for an observer, which may itself be waiting for the main-loop lock.
    std::atomic<bool> active{true};
    std::function<void(const BackendDeviceChange&)> callback;
  };

  PulseServerConnection(Options options, pa_threaded_mainloop* mainLoop);

  void dropContextLocked();
  void loadDevicesLocked(std::chrono::steady_clock::time_point deadline);
  // Changes the table under its mutex, then reports what changed, outside it.
  void edit(const std::function<PulseDeviceTable::Changes(PulseDeviceTable&)>& change);
  void report(PulseDeviceTable::Changes changes);

  static void contextStateChanged(pa_context* context, void* userdata);
  static void serverEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* userdata);
  static void sinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
  static void sourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata);
  static void serverInfo(pa_context* context, const pa_server_info* info, void* userdata);

  const Options options_;
  pa_threaded_mainloop* const mainLoop_;
  // Under the main-loop lock.
  pa_context* context_ = nullptr;
  bool connecting_ = false;
  // Written under the main-loop lock, read anywhere.
  std::atomic<bool> connected_{false};

  std::mutex retryMutex_;
  std::chrono::steady_clock::time_point lastRetry_{};

  mutable std::mutex tableMutex_;
  PulseDeviceTable table_;

  std::mutex observersMutex_;
  std::vector<std::shared_ptr<Observer>> observers_;

  // Declared last: destroyed first, so no queued job outlives what it uses.
  DispatchQueue queue_{Constants::queueLabel};
};

}  // namespace platform
