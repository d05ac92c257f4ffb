#include "Platform/Audio/AudioPlatform.hpp"

#include "Platform/Audio/Simulated/SimulatedAudioPlatform.hpp"
#include "Platform/Runtime/Dispatch.hpp"

namespace platform {

std::vector<std::string> availableAudioBackends() { return {std::string(AudioPlatform::Constants::simulatedBackend)}; }

std::shared_ptr<AudioPlatform> makeAudioPlatform(std::string_view name) {
  if (name.empty()) name = AudioPlatform::Constants::defaultBackend;
  if (name == AudioPlatform::Constants::simulatedBackend) {
    return std::make_shared<SimulatedAudioPlatform>(SimulatedAudioSystem::makeDefault(SimulatedClock::realTime),
                                                    &DispatchQueue::main());
  }
  return nullptr;
}

}  // namespace platform
