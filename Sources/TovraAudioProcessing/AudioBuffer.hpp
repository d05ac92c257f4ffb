#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "TovraAudioProcessing/CircularBuffer/CircularBuffer.hpp"

namespace tovra {

// Collects the float samples of captured buffers of any length and cuts them into the fixed
// 512-sample chunks the named pipes carry, oldest first. A remainder waits for the next buffer.
// Like its ring, it has no lock: a source calls it only from its sample-buffer queue.
class AudioBuffer {
 public:
  struct Constants {
    static constexpr std::size_t capacity = 8'192;
    static constexpr std::size_t chunkSize = 512;
  };

  AudioBuffer() : buffer_(Constants::capacity) {}

  void addSamples(std::span<const float> samples) { buffer_.append(samples); }

  // The oldest 512 samples, removed; none while fewer are held.
  std::optional<std::vector<float>> getSamples() { return buffer_.pop(Constants::chunkSize); }

  // Appends the samples, then takes out every complete chunk, oldest first (possibly none).
  std::vector<std::vector<float>> addAndGetAllSamples(std::span<const float> samples);

  std::size_t sampleCount() const noexcept { return buffer_.size(); }

 private:
  CircularBuffer<float> buffer_;
};

}  // namespace tovra
