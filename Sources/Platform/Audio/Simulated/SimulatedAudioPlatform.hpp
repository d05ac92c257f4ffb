#pragma once

#include <memory>
#include <string_view>

#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"

namespace platform {

// The simulated backend: the views of one SimulatedAudioSystem. With no main queue given it keeps
// a serial queue of its own in that role, which suits tests (no run loop to serve); the binary
// passes DispatchQueue::main().
class SimulatedAudioPlatform final : public AudioPlatform {
 public:
  struct Constants {
    static constexpr const char* ownMainQueueLabel = "SimulatedMainOperationQueue";
  };

  explicit SimulatedAudioPlatform(std::shared_ptr<SimulatedAudioSystem> system, DispatchQueue* mainQueue = nullptr);
  ~SimulatedAudioPlatform() override;

  std::string_view name() const override { return AudioPlatform::Constants::simulatedBackend; }
  AVFoundation& avFoundation() override { return *system_->avFoundation(); }
  CoreAudioHardware& coreAudio() override { return *system_->coreAudio(); }
  NotificationCenter& notificationCenter() override { return system_->notificationCenter(); }
  DispatchQueue& mainOperationQueue() override { return *mainQueue_; }

  SimulatedAudioSystem& system() noexcept { return *system_; }
  const std::shared_ptr<SimulatedAudioSystem>& sharedSystem() const noexcept { return system_; }

 private:
  std::unique_ptr<DispatchQueue> ownMainQueue_;
  std::shared_ptr<SimulatedAudioSystem> system_;
  DispatchQueue* mainQueue_;
};

}  // namespace platform
