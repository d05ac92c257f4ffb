#pragma once

// The sound a simulated device picks up. A generator is a pure function of the absolute frame
// index (counted from the device's first frame), so the same code serves the real-time driver and
// manual stepping, and a reader can tell exactly which frames it got.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace platform {

class SignalGenerator {
 public:
  virtual ~SignalGenerator() = default;
  // Fills `interleaved` (a whole number of frames of `channels` samples) with the frames from
  // `firstFrame` on, at `sampleRate` frames per second.
  virtual void render(std::uint64_t firstFrame, double sampleRate, std::uint32_t channels,
                      std::span<float> interleaved) const = 0;
};

// A sine of the given frequency and peak amplitude, the same on every channel.
class ToneSignal final : public SignalGenerator {
 public:
  ToneSignal(double frequency, float amplitude) noexcept : frequency_(frequency), amplitude_(amplitude) {}
  void render(std::uint64_t firstFrame, double sampleRate, std::uint32_t channels,
              std::span<float> interleaved) const override;

 private:
  double frequency_;
  float amplitude_;
};

class SilenceSignal final : public SignalGenerator {
 public:
  void render(std::uint64_t firstFrame, double sampleRate, std::uint32_t channels,
              std::span<float> interleaved) const override;
};

// Frame k carries float(k mod 2^24) / 2^24 on every channel: k mod 2^24 fits a float's 24-bit
// significand and the division by a power of two is exact, so every value is exactly representable,
// lies in [0, 1) and differs from the values of the other 2^24 - 1 frames of its cycle (about
// 349 seconds at 48 kHz). A reader that knows the index of the first frame it should see can prove
// that nothing was lost, doubled or reordered. It survives a 48 kHz path unchanged; resampling
// changes it (by design of a resampler), taking the first channel does not.
class CountingSignal final : public SignalGenerator {
 public:
  struct Constants {
    static constexpr std::uint64_t period = std::uint64_t{1} << 24U;
  };

  void render(std::uint64_t firstFrame, double sampleRate, std::uint32_t channels,
              std::span<float> interleaved) const override;

  static float valueAt(std::uint64_t frame) noexcept;
  // The frame index (mod period) a value stands for; none when no frame carries exactly that value.
  static std::optional<std::uint64_t> indexOf(float value) noexcept;
  // The position of the first sample that is not the value of frame firstFrame + position; none
  // when the whole span is that continuation.
  static std::optional<std::size_t> firstMismatch(std::span<const float> samples, std::uint64_t firstFrame) noexcept;
};

}  // namespace platform
