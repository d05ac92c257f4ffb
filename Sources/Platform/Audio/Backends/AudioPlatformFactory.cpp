// makeAudioPlatform and availableAudioBackends (declared in AudioPlatform.hpp): the platform over a
// backend found by name in the registry. No backend's header is known here.

#include <mutex>

#include "Platform/Audio/AudioBackendRegistry.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/Backends/LinkedAudioBackends.hpp"
#include "Platform/Runtime/Dispatch.hpp"

namespace platform {

namespace {
AudioBackendRegistry& registry() {
  static std::once_flag registered;
  std::call_once(registered, [] { registerLinkedAudioBackends(AudioBackendRegistry::shared()); });
  return AudioBackendRegistry::shared();
}
}  // namespace

std::vector<std::string> availableAudioBackends() { return registry().names(); }

std::shared_ptr<AudioPlatform> makeAudioPlatform(std::string_view name) {
  if (name.empty()) name = AudioPlatform::Constants::defaultBackend;
  auto backend = registry().make(name);
  if (!backend) return nullptr;
  return std::make_shared<AudioPlatform>(std::move(backend), &DispatchQueue::main());
}

}  // namespace platform
