#pragma once

// A scripted audio backend for the system-audio tests: a fixed set of devices, permissions and
// screen content set by the test, and loopback and input streams that deliver only when the test
// says so, on the test's own thread. Every stream carries the counting signal: frame k of a
// stream (counted from its opening) holds k on channel 0 and -(k + 1) on channel 1, so a test can
// tell which frames and which channel reached it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"

namespace tovra::testing {

class FakeAudioBackend final : public platform::AudioBackend {
 public:
  struct Constants {
    static constexpr platform::BackendDeviceID microphoneID = 1;
    static constexpr platform::BackendDeviceID speakersID = 2;
    static constexpr const char* speakersUID = "speakers-1";
    static constexpr double speakersRate = 44'100.0;
  };

  // "mic-1" (id 1, input) and "speakers-1" (id 2, stereo output at 44.1 kHz, the default output);
  // one 1920 x 1080 display; every permission granted; no running applications.
  FakeAudioBackend();
  ~FakeAudioBackend() override;

  // ---- Scripting.
  void setDefaultOutputDevice(platform::BackendDeviceID id);
  void setPermission(platform::BackendPermission permission, platform::BackendPermissionState state);
  // How the user answers a request while undecided, and whether the answer is kept as the state.
  void setPermissionAnswer(bool granted, bool remembered);
  void setDisplays(std::vector<platform::BackendDisplay> displays);
  void setApplications(std::vector<platform::BackendApplication> applications);
  void setProcessTapAvailable(bool available);
  // openStream() refuses while set.
  void setOpenFails(bool fails);

  // Hands `frames` frames to every running stream of that kind and device, on this thread, and
  // returns once their callbacks have returned. Returns how many streams got them.
  std::size_t deliver(platform::BackendStreamKind kind, platform::BackendDeviceID device, std::uint32_t frames);
  // Ends every running stream of the device with a failure callback.
  void failStreams(platform::BackendDeviceID device);

  // ---- What happened.
  std::size_t runningStreamCount(platform::BackendStreamKind kind) const;
  // The formats of every stream opened so far, in order.
  std::vector<platform::BackendStreamFormat> openedFormats() const;
  std::size_t permissionStateQueries() const;
  // Waits for every permission answer handed out so far; call it before the queues those answers
  // dispatch to go away.
  void joinAnswerThreads();

  // ---- AudioBackend
  std::string_view name() const noexcept override { return "fake"; }
  std::vector<platform::BackendDevice> devices() const override;
  std::optional<platform::BackendDevice> device(platform::BackendDeviceID id) const override;
  platform::BackendDeviceID defaultInputDevice() const override { return Constants::microphoneID; }
  platform::BackendDeviceID defaultOutputDevice() const override;
  [[nodiscard]] platform::AnyCancellable observeDevices(
      std::function<void(const platform::BackendDeviceChange&)> observer) override;
  std::unique_ptr<platform::BackendStream> openStream(platform::BackendStreamKind kind,
                                                      platform::BackendDeviceID device,
                                                      const platform::BackendStreamFormat& wanted,
                                                      platform::BackendStreamCallbacks callbacks,
                                                      std::error_code& error) override;
  platform::BackendPermissionState permissionState(platform::BackendPermission permission) const override;
  void requestPermission(platform::BackendPermission permission, std::function<void(bool granted)> completion) override;
  std::vector<platform::BackendDisplay> displays() const override;
  std::vector<platform::BackendApplication> runningApplications() const override;
  bool processTapAvailable() const override;
  platform::FaultPlan& faultPlan() noexcept override { return faultPlan_; }

 private:
  class Stream;
  struct Registry;

  std::shared_ptr<Registry> registry_;
  platform::FaultPlan faultPlan_;
  std::vector<std::thread> answerThreads_;
  std::mutex answerThreadsMutex_;
};

}  // namespace tovra::testing
