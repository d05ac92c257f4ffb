#pragma once

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/Simulated/SignalGenerator.hpp"

namespace platform {

// One piece of simulated audio hardware as it is plugged in. The UID is both the Core Audio UID and
// the AVFoundation unique id; the name is the capture device's localized name.
struct SimulatedDeviceSpec {
  struct Constants {
    static constexpr std::uint32_t defaultSampleRate = 48'000;
  };

  std::string uid;
  std::string name;
  std::vector<std::uint32_t> inputStreams;   // channels of each input stream
  std::vector<std::uint32_t> outputStreams;  // channels of each output stream
  std::uint32_t sampleRate = Constants::defaultSampleRate;
  // What the inputs pick up and the outputs play (loopback streams get it); null is silence.
  std::shared_ptr<const SignalGenerator> signal;
  // False for hardware that Core Audio lists with inputs but the capture layer does not offer.
  bool knownToAVFoundation = true;

  std::uint32_t inputChannels() const noexcept { return totalChannels(inputStreams); }
  std::uint32_t outputChannels() const noexcept { return totalChannels(outputStreams); }
  static std::uint32_t totalChannels(const std::vector<std::uint32_t>& streams) noexcept {
    return std::accumulate(streams.begin(), streams.end(), std::uint32_t{0});
  }

  static SimulatedDeviceSpec input(std::string uid, std::string name, std::uint32_t channels = 1,
                                   std::uint32_t sampleRate = Constants::defaultSampleRate,
                                   std::shared_ptr<const SignalGenerator> signal = nullptr) {
    return {std::move(uid), std::move(name), {channels}, {}, sampleRate, std::move(signal), true};
  }
  static SimulatedDeviceSpec output(std::string uid, std::string name, std::uint32_t channels = 2,
                                    std::uint32_t sampleRate = Constants::defaultSampleRate) {
    return {std::move(uid), std::move(name), {}, {channels}, sampleRate, nullptr, true};
  }
};

}  // namespace platform
