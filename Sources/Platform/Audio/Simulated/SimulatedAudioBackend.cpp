/*
 * Builds the simulated backend, sends permission calls to one of two permission objects and runs
 * the optional real-time clock thread. That thread holds its own reference to the hardware, and
 * the destructor stops it even when the destructor itself runs on that thread. The mutex guards
 * the display and application lists, which are copied out and replaced whole.
 */
#include "Platform/Audio/Simulated/SimulatedAudioBackend.hpp"

#include <utility>

#include "Platform/Audio/Simulated/SignalGenerator.hpp"

namespace platform {

SimulatedAudioBackend::SimulatedAudioBackend(Options options)
    : clock_(options.clock),
      microphone_(std::make_shared<SimulatedPermission>(options.microphone)),
      screenCapture_(std::make_shared<SimulatedPermission>(options.screenCapture)) {
  if (clock_ == SimulatedClock::realTime) {
    // The thread shares the hardware, never this object, so the backend may go from any thread,
    // that one included.
    realTimeClock_ = std::jthread([hardware = hardware_, period = options.realTimePeriod](std::stop_token stop) {
      // The jthread supplies the token, which is how request_stop() reaches this loop later.
      hardware->runRealTimeClock(std::move(stop), period);
    });
  }
}

SimulatedAudioBackend::~SimulatedAudioBackend() { stopRealTimeClock(); }

void SimulatedAudioBackend::stopRealTimeClock() {
  // False with the manual clock, which never started a thread, and after an earlier stop, so
  // stopping again does nothing.
  if (!realTimeClock_.joinable()) return;
  // Comes before both branches: without it join() would wait for a loop that was never told to
  // end, and a detached thread would go on running.
  realTimeClock_.request_stop();
  // The last reference may go on the clock's own thread (a stream callback dropping it): that
  // thread cannot join itself, and since it holds the hardware it may simply run out.
  if (realTimeClock_.get_id() == std::this_thread::get_id()) {
    realTimeClock_.detach();
  } else {
    realTimeClock_.join();
  }
}

std::shared_ptr<SimulatedAudioBackend> SimulatedAudioBackend::makeDefault(SimulatedClock clock,
                                                                          SimulatedSignal signal) {
  Options options;
  options.clock = clock;
  auto backend = std::make_shared<SimulatedAudioBackend>(options);
  // Makes a new generator for each device. The counting signal ignores the frequency; tones give
  // 440 Hz for the microphone and 660 Hz for the output.
  const auto signalFor = [signal](double frequency) -> std::shared_ptr<const SignalGenerator> {
    if (signal == SimulatedSignal::counting) return std::make_shared<CountingSignal>();
    return std::make_shared<ToneSignal>(frequency, Constants::toneAmplitude);
  };
  backend->hardware().connectDevice(SimulatedDeviceSpec::input(
      Constants::builtInMicrophoneUID, Constants::builtInMicrophoneName, 1,
      SimulatedDeviceSpec::Constants::defaultSampleRate, signalFor(Constants::microphoneToneFrequency)));
  auto output = SimulatedDeviceSpec::output(Constants::builtInOutputUID, Constants::builtInOutputName);
  // Set before the spec is moved into the hardware below.
  output.signal = signalFor(Constants::outputToneFrequency);
  backend->hardware().connectDevice(std::move(output));
  return backend;
}

SimulatedPermission& SimulatedAudioBackend::permission(BackendPermission permission) noexcept {
  // Any value other than microphone selects screen capture, here and in the two methods below.
  return permission == BackendPermission::microphone ? *microphone_ : *screenCapture_;
}

BackendPermissionState SimulatedAudioBackend::permissionState(BackendPermission permission) const {
  return (permission == BackendPermission::microphone ? microphone_ : screenCapture_)->state();
}

void SimulatedAudioBackend::requestPermission(BackendPermission permission,
                                              std::function<void(bool granted)> completion) {
  (permission == BackendPermission::microphone ? microphone_ : screenCapture_)->request(std::move(completion));
}

std::vector<BackendDisplay> SimulatedAudioBackend::displays() const {
  const std::lock_guard lock(mutex_);
  // The copy is made under the lock, so a caller can walk its list while another thread replaces
  // this one.
  return displays_;
}

std::vector<BackendApplication> SimulatedAudioBackend::runningApplications() const {
  const std::lock_guard lock(mutex_);
  return applications_;
}

void SimulatedAudioBackend::setDisplays(std::vector<BackendDisplay> displays) {
  const std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void SimulatedAudioBackend::setRunningApplications(std::vector<BackendApplication> applications) {
  const std::lock_guard lock(mutex_);
  applications_ = std::move(applications);
}

}  // namespace platform
