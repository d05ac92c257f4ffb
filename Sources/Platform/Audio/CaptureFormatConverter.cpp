/*
 * Resamples interleaved float frames by linear interpolation and maps channels, keeping its place
 * in the stream between calls. Two running counts, input frames seen and output frames made, give
 * each output frame an absolute position, so buffer boundaries leave no trace in the result. One
 * input frame is kept from call to call to interpolate across the boundary.
 */
#include "Platform/Audio/CaptureFormatConverter.hpp"

#include <algorithm>
#include <stdexcept>

namespace platform {

CaptureFormatConverter::CaptureFormatConverter(std::uint32_t inputRate, std::uint32_t inputChannels,
                                               std::uint32_t outputRate, std::uint32_t outputChannels)
    : inputRate_(inputRate),
      inputChannels_(inputChannels),
      outputRate_(outputRate),
      outputChannels_(outputChannels),
      lastInputFrame_(outputChannels, 0.0F) {
  // A zero input rate would hold every position at 0 and the loop in convert would never end; the
  // output rate and input channel count are divisors.
  if (inputRate == 0 || inputChannels == 0 || outputRate == 0 || outputChannels == 0) {
    throw std::invalid_argument("CaptureFormatConverter: rates and channel counts must be positive");
  }
}

void CaptureFormatConverter::reset() noexcept {
  inputFramesSeen_ = 0;
  outputFramesMade_ = 0;
  std::fill(lastInputFrame_.begin(), lastInputFrame_.end(), 0.0F);
}

void CaptureFormatConverter::convert(std::span<const float> input, std::vector<float>& output) {
  const std::uint64_t frames = input.size() / inputChannels_;
  if (frames == 0) return;
  const std::uint64_t firstIndex = inputFramesSeen_;
  const std::uint64_t endIndex = firstIndex + frames;  // one past the newest available frame

  // The sample of output channel `channel` in the input frame with absolute index `index`; the
  // frame before this call's first one is the one we kept.
  const auto sampleAt = [&](std::uint64_t index, std::uint32_t channel) -> float {
    // A call stops only when the frame it needs is not there yet, so the next index is at least
    // firstIndex - 1 and one kept frame is enough.
    if (index < firstIndex) return lastInputFrame_[channel];
    const std::uint32_t source = channel < inputChannels_ ? channel : 0;
    return input[static_cast<std::size_t>((index - firstIndex) * inputChannels_ + source)];
  };

  while (true) {
    // Output frame j sits at input position j * inputRate / outputRate.
    const std::uint64_t position = outputFramesMade_ * inputRate_;
    const std::uint64_t index = position / outputRate_;
    const std::uint64_t remainder = position % outputRate_;
    // From 16000 to 48000, output frame 1 has position 16000: index 0, remainder 16000, so it
    // needs input frame 1 and lies a third of the way to it.
    const std::uint64_t needed = remainder == 0 ? index : index + 1;
    if (needed >= endIndex) break;
    const float fraction = static_cast<float>(remainder) / static_cast<float>(outputRate_);
    for (std::uint32_t channel = 0; channel < outputChannels_; ++channel) {
      const float from = sampleAt(index, channel);
      output.push_back(remainder == 0 ? from : from + (sampleAt(index + 1, channel) - from) * fraction);
    }
    ++outputFramesMade_;
  }

  for (std::uint32_t channel = 0; channel < outputChannels_; ++channel) {
    lastInputFrame_[channel] = sampleAt(endIndex - 1, channel);
  }
  inputFramesSeen_ = endIndex;
}

}  // namespace platform
