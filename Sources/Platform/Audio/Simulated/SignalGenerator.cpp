/*
 * Computes test signals from absolute frame numbers, keeping no position between calls, so a block
 * can be rendered again or split at any frame with the same result. The tone and the counting
 * signal hand a per-frame function to one shared helper, which copies each value to all channels.
 * The counting signal can also be read backwards, from a value to its frame, or checked against an
 * expected run.
 */
#include "Platform/Audio/Simulated/SignalGenerator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

namespace {
template <typename ValueOfFrame>
void fillFrames(std::uint64_t firstFrame, std::uint32_t channels, std::span<float> interleaved, ValueOfFrame value) {
  // Guards the division below; with no channels the buffer is left as it was.
  if (channels == 0) return;
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    const float sample = value(firstFrame + i);
    std::fill_n(interleaved.begin() + static_cast<std::ptrdiff_t>(i * channels), channels, sample);
  }
}
}  // namespace

void ToneSignal::render(std::uint64_t firstFrame, double sampleRate, std::uint32_t channels,
                        std::span<float> interleaved) const {
  if (sampleRate <= 0.0) {
    std::fill(interleaved.begin(), interleaved.end(), 0.0F);
    return;
  }
  // For example, 12000 Hz at 48000 frames per second gives 0.25 cycles per frame; frame 5 is at
  // 1.25 cycles, keeps 0.25, and yields the full amplitude.
  const double cyclesPerFrame = frequency_ / sampleRate;
  fillFrames(firstFrame, channels, interleaved, [&](std::uint64_t frame) {
    // Keep only the fraction of the cycle count, so the phase stays precise after hours of frames.
    const double cycles = std::fmod(static_cast<double>(frame) * cyclesPerFrame, 1.0);
    return amplitude_ * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles));
  });
}

void SilenceSignal::render(std::uint64_t, double, std::uint32_t, std::span<float> interleaved) const {
  std::fill(interleaved.begin(), interleaved.end(), 0.0F);
}

void CountingSignal::render(std::uint64_t firstFrame, double, std::uint32_t channels,
                            std::span<float> interleaved) const {
  fillFrames(firstFrame, channels, interleaved, valueAt);
}

float CountingSignal::valueAt(std::uint64_t frame) noexcept {
  // Frame 25165824 leaves 8388608 after the modulo and so gives 0.5, the same as frame 8388608.
  return static_cast<float>(frame % Constants::period) / static_cast<float>(Constants::period);
}

std::optional<std::uint64_t> CountingSignal::indexOf(float value) noexcept {
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(value >= 0.0F && value < 1.0F)) return std::nullopt;
  const float scaled = value * static_cast<float>(Constants::period);
  // Scaling by a power of two adds no rounding, so a fraction here means no frame has this value:
  // 0.5 gives 8388608, while half of one step gives 0.5 and is refused.
  if (scaled != std::floor(scaled)) return std::nullopt;
  return static_cast<std::uint64_t>(scaled);
}

std::optional<std::size_t> CountingSignal::firstMismatch(std::span<const float> samples,
                                                         std::uint64_t firstFrame) noexcept {
  // Expects one sample per frame, so pass a single channel: interleaved stereo from frame 0
  // repeats the first value and mismatches at position 1. The comparison is exact, and an empty
  // span matches.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != valueAt(firstFrame + i)) return i;
  }
  return std::nullopt;
}

}  // namespace platform
