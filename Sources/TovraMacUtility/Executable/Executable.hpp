#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Capturing/AudioDeviceManager.hpp"
#include "Executable/ErrorReporter.hpp"
#include "Executable/KillOtherInstances.hpp"
#include "Platform/Process/Process.hpp"
#include "Platform/Runtime/AnyCancellable.hpp"
#include "StateManagement/ExecutableState.hpp"
#include "Streaming/NamedPipeStreamer.hpp"
#include "Streaming/UnixSocketWriter.hpp"
#include "TovraMicrophoneCapture/AudioCapture.hpp"

namespace platform {
class AudioPlatform;
class TaskPool;
}  // namespace platform

namespace tovra {

// The one object that holds everything the running utility has: the state record that "status"
// reports, the capture sources, their subscriptions, the two pipe streamers, the two socket writers
// and the device list. The utility's instance is created on first use and never destroyed, so
// "exit" from the command thread never races a destructor while capture threads still write.
//
// Threads: creation, sendStatus() and sendDeviceList() run on the command loop's thread; the capture
// tasks change the capture states from the shared task pool. One guard serialises every access to
// the state record, the source list and the subscription map; it is held only for a change or a
// copy, never while encoding, sending, logging or reporting.
class Executable {
 public:
  struct Constants {
    static constexpr std::string_view systemAudioPipePath = "/tmp/tovrasystemaudio";
    static constexpr std::string_view microphonePipePath = "/tmp/tovramicrophone";
    static constexpr std::string_view deviceListSocketPath = "/tmp/tovradevices";
    static constexpr std::string_view statusSocketPath = "/tmp/tovrastatus";

    static constexpr std::string_view startedMessage = "Started the executable";
    static constexpr std::string_view unixSocketErrorPrefix = "Unix socket error: ";
    static constexpr std::string_view deviceListPrefix = "Audio device list: ";

    // The ending of every other running instance: each call builds a new, configured task that has
    // not been launched yet.
    static KillOtherInstances::Task killProcessesTask() { return KillOtherInstances::makeKillProcessesTask(); }
  };

  // Where the pipes and sockets live; tests put them in a folder of their own.
  struct Paths {
    std::string systemAudioPipe{Constants::systemAudioPipePath};
    std::string microphonePipe{Constants::microphonePipePath};
    std::string deviceListSocket{Constants::deviceListSocketPath};
    std::string statusSocket{Constants::statusSocketPath};
  };

  struct Configuration {
    // The audio backend; none: the default one (makeAudioPlatform()).
    std::shared_ptr<platform::AudioPlatform> audioPlatform;
    // Where the microphone runs its background work; none: the shared task pool. Tests pass a pool
    // of their own, which they destroy before the backend, so that no task outlives the backend.
    platform::TaskPool* taskPool = nullptr;
    // Where failures are reported; none: the process's error-reporting client.
    std::shared_ptr<ErrorReporter> errorReporter;
    Paths paths;
    // Unit tests switch this off: the command would end the utility that an end-to-end test runs.
    bool endOtherInstances = true;
  };

  // Sets the configuration the shared instance is created from. Only the first call made before
  // the first instance() counts; false when it came too late or a configuration was already set.
  static bool configureInstance(Configuration configuration);

  // The shared executable, created on first use (thread-safe) from the configuration set before,
  // or from the defaults. Never destroyed.
  static Executable& instance();

  // A fresh executable of its own, for tests; runs the whole creation with the given configuration.
  static std::unique_ptr<Executable> create(Configuration configuration);

  // Cancels every subscription, one after the other, before the fields are released.
  ~Executable();
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  // Sends the state record as JSON to the status socket. Never fails: a failed connection is logged
  // and reported and changes nothing.
  void sendStatus();

  // Sends the input-device list as JSON to the device-list socket and records the outcome in
  // getDevicesSocketState.
  void sendDeviceList();

  // A copy of the state record, taken under the guard.
  ExecutableState state() const;

  // Runs `change` on the state record under the guard, so that a status copy never sees an entry
  // half changed. For the capture operations, which set the capture states from their tasks.
  // `change` must do nothing but assign: no logging, reporting or waiting while the guard is held.
  template <typename Change>
  void changeState(Change&& change) {
    const std::lock_guard lock(guard_);
    change(state_);
  }

  // A copy of the source list, taken under the guard: walks go over the copy.
  std::vector<std::shared_ptr<AudioCapture>> audioCaptureSources() const;

  // Set once during creation and never replaced; none when that pipe could not be set up.
  const std::shared_ptr<NamedPipeStreamer>& audioStreamer() const noexcept { return audioStreamer_; }
  const std::shared_ptr<NamedPipeStreamer>& microphoneStreamer() const noexcept { return microphoneStreamer_; }

 private:
  explicit Executable(Configuration configuration);

  // Creates the streamer of one pipe and records the outcome in its pipe state.
  void setUpPipe(const std::string& path, std::shared_ptr<NamedPipeStreamer>& streamer,
                 State<StreamingChannelStateType> ExecutableState::*pipeState);
  void launchKillProcessesTask() noexcept;

  // Declared first so that the sources and the device manager, which use the backend, go before it.
  std::shared_ptr<platform::AudioPlatform> audioPlatform_;
  std::shared_ptr<ErrorReporter> errorReporter_;
  mutable std::mutex guard_;

  ExecutableState state_;
  std::vector<std::shared_ptr<AudioCapture>> audioCaptureSources_;
  std::map<std::string, platform::AnyCancellable> cancellables_;
  std::shared_ptr<NamedPipeStreamer> audioStreamer_;
  std::shared_ptr<NamedPipeStreamer> microphoneStreamer_;
  UnixSocketWriter deviceListWriter_;
  UnixSocketWriter statusWriter_;
  AudioDeviceManager audioDeviceManager_;
};

}  // namespace tovra
