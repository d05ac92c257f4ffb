#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Capturing/AudioDeviceManager.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCapture.hpp"
#include "Capturing/SystemAudioCapture/SystemAudioCaptureKind.hpp"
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
// Threads: creation, sendStatus(), sendDeviceList() and startCapture() run on the command loop's
// thread; the start and stop tasks change the capture states from the task pool. One guard
// serialises every access to the state record, the source list and the subscription map; it is held
// only for a change or a copy, never while a source starts or stops, nor while encoding, sending,
// logging or reporting. The chunk callbacks run on the sources' delivery queues and touch none of
// these fields: only their pipe streamer, the logger and the error reporter.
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

    static constexpr std::string_view startingCaptureMessage = "Starting to capture audio...";
    static constexpr std::string_view stoppedCaptureMessage = "Stopped the audio capture";
    static constexpr std::string_view systemAudioCaptureFailurePrefix = "Failure in system audio capture: ";
    static constexpr std::string_view microphoneCaptureFailurePrefix = "Failure in microphone audio capture: ";
    static constexpr std::string_view startFailurePrefix = "Failed to start audio capture: ";
    static constexpr std::string_view stopFailurePrefix = "Failed to stop the audio capture: ";
    static constexpr std::string_view namedPipeErrorPrefix = "Named pipe error in ";
    static constexpr std::string_view deviceSelectionFailurePrefix = "Failure in setting microphone capture device";

    // The keys of the subscription map; each source's error stream goes under its key + the suffix.
    static constexpr std::string_view systemAudioKey = "systemAudio";
    static constexpr std::string_view microphoneKey = "microphone";
    static constexpr std::string_view errorKeySuffix = "-error";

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

  // Makes a new system-audio source of the kind a "start" asks for, over the executable's backend.
  using SystemAudioSourceFactory =
      std::function<std::shared_ptr<SystemAudioCapture>(SystemAudioCaptureKind, platform::AudioPlatform&)>;

  struct Configuration {
    // The audio backend; none: the default one (makeAudioPlatform()).
    std::shared_ptr<platform::AudioPlatform> audioPlatform;
    // Where the microphone runs its background work; none: the shared task pool. Tests pass a pool
    // of their own, which they destroy before the backend, so that no task outlives the backend.
    // The capture start and stop tasks run there too.
    platform::TaskPool* taskPool = nullptr;
    // Where failures are reported; none: the process's error-reporting client.
    std::shared_ptr<ErrorReporter> errorReporter;
    Paths paths;
    // Unit tests switch this off: the command would end the utility that an end-to-end test runs.
    bool endOtherInstances = true;
    // The system-audio sources a "start" is given; none: SCKAudioCapture and CoreAudioTapCapture
    // over the platform. A factory that gives a null source makes "start" capture the microphone
    // alone.
    SystemAudioSourceFactory makeSystemAudioSource;
    // Whether the process-tap source can be offered on this system; none: as the backend says. When
    // it cannot, "start ca" falls back to the screen-capture source.
    std::function<bool()> processTapAvailable;
  };

  // Sets the configuration the shared instance is created from. Only the first call made before
  // the first instance() counts; false when it came too late or a configuration was already set.
  static bool configureInstance(Configuration configuration);

  // The shared executable, created on first use (thread-safe) from the configuration set before,
  // or from the defaults. Never destroyed.
  static Executable& instance();

  // A fresh executable of its own, for tests; runs the whole creation with the given configuration.
  static std::unique_ptr<Executable> create(Configuration configuration);

  // Waits for the start and stop tasks still at work, then cancels every subscription, one after
  // the other, before the fields are released.
  ~Executable();
  Executable(const Executable&) = delete;
  Executable& operator=(const Executable&) = delete;

  // Sends the state record as JSON to the status socket. Never fails: a failed connection is logged
  // and reported and changes nothing.
  void sendStatus();

  // Sends the input-device list as JSON to the device-list socket and records the outcome in
  // getDevicesSocketState.
  void sendDeviceList();

  // "start": lists the new system-audio source in place of one of the other kind (one of the same
  // kind stays listed and the new one is dropped), connects every listed source's chunks to its pipe
  // and its conversion errors to the error reporter, switches the microphone to `deviceID` when one
  // is given, and starts every source in a task of its own. Returns once the tasks are launched;
  // never fails. A null source leaves the listed sources as they are.
  void startCapture(std::shared_ptr<SystemAudioCapture> source, const std::optional<std::string>& deviceID);

  // "stop": launches the task that cancels every subscription and stops the running sources in list
  // order, up to the first failure; returns at once, never fails.
  void stopCapture();

  // A new system-audio source of that kind from the configured factory; null when there is none or
  // it failed (the failure is logged and reported).
  std::shared_ptr<SystemAudioCapture> makeSystemAudioSource(SystemAudioCaptureKind kind);
  bool processTapAvailable() const;

  // Waits until every start and stop task launched so far has ended (the stop of a replaced source
  // excepted: nothing waits for it). For tests and the destructor.
  void waitForCaptureTasks();

  // The keys of the subscription map, cancelled handles included, in key order; for tests.
  std::vector<std::string> subscriptionKeys() const;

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

  // The capture side (ExecutableAudioCapture.cpp).
  enum class CaptureOperation { start, stop };
  void subscribeToAudioBufferStream(const std::shared_ptr<AudioCapture>& source);
  void setCaptureSourceDevice(const std::optional<std::string>& deviceID, AudioCapture& source);
  void startAudioCapture(std::shared_ptr<AudioCapture> source);
  void stopRunningSources();
  void handleCaptureError(const std::exception& error, CaptureOperation operation);
  template <typename E>
  bool handleSourceError(const std::exception& error, CaptureOperation operation);
  void setCaptureState(const AudioCapture& source, const State<AudioCaptureStateType>& entry);
  // Runs `task` on the task pool; the destructor waits for every task launched so.
  void launchTask(std::function<void()> task);

  // Declared first so that the sources and the device manager, which use the backend, go before it.
  std::shared_ptr<platform::AudioPlatform> audioPlatform_;
  std::shared_ptr<ErrorReporter> errorReporter_;
  platform::TaskPool& taskPool_;
  SystemAudioSourceFactory makeSystemAudioSource_;
  std::function<bool()> processTapAvailable_;
  mutable std::mutex guard_;

  ExecutableState state_;
  std::vector<std::shared_ptr<AudioCapture>> audioCaptureSources_;
  std::map<std::string, platform::AnyCancellable> cancellables_;
  std::shared_ptr<NamedPipeStreamer> audioStreamer_;
  std::shared_ptr<NamedPipeStreamer> microphoneStreamer_;
  UnixSocketWriter deviceListWriter_;
  UnixSocketWriter statusWriter_;
  AudioDeviceManager audioDeviceManager_;
  // Serialises the writes into the system-audio pipe: the screen-capture source publishes from a
  // concurrent queue, and a replaced source may still deliver while its successor does. Shared with
  // the chunk callbacks, which may run on after the executable is gone.
  std::shared_ptr<std::mutex> audioStreamerWrites_ = std::make_shared<std::mutex>();

  std::mutex tasksMutex_;
  std::condition_variable tasksDone_;
  std::size_t runningTasks_ = 0;
};

}  // namespace tovra
