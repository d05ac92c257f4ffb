// How the program finds the simulated backend: registered under its name by the registration
// function the build calls for every backend it links (see PlatformAudioBackends).

#include <cstdlib>
#include <string_view>

#include "Platform/Audio/AudioBackendRegistry.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioBackend.hpp"

namespace platform {

namespace {
struct Constants {
  // "counting" puts the counting signal on both default devices, so that a test of the running
  // binary can check every frame it receives; anything else (or nothing) keeps the tones.
  static constexpr const char* signalEnvironmentVariable = "TOVRA_SIMULATED_SIGNAL";
  static constexpr std::string_view countingSignal = "counting";
};

SimulatedSignal signalFromEnvironment() {
  const char* chosen = std::getenv(Constants::signalEnvironmentVariable);
  if (chosen != nullptr && std::string_view(chosen) == Constants::countingSignal) return SimulatedSignal::counting;
  return SimulatedSignal::tones;
}
}  // namespace

void registerSimulatedAudioBackend(AudioBackendRegistry& registry) {
  registry.add(std::string(SimulatedAudioBackend::Constants::name), [] {
    return SimulatedAudioBackend::makeDefault(SimulatedClock::realTime, signalFromEnvironment());
  });
}

}  // namespace platform
