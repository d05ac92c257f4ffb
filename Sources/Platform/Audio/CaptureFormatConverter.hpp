#pragma once

// Turns a device's native frames into what an audio data output asked for, the way the capture
// layer does before it hands a buffer out. Deliberately simple:
//   channels: output channel c takes input channel c, or the first input channel where the input
//     has fewer (so mono output is the first channel, never a mix that would alter the samples);
//   rate: linear interpolation between neighbouring input frames, continuous across buffers (the
//     last frame of one buffer is kept to reach into the next); at equal rates frames pass
//     through bit for bit.
// One converter serves one stream from one device; reset() when the stream starts over.

#include <cstdint>
#include <span>
#include <vector>

namespace platform {

class CaptureFormatConverter {
 public:
  CaptureFormatConverter(std::uint32_t inputRate, std::uint32_t inputChannels, std::uint32_t outputRate,
                         std::uint32_t outputChannels);

  // Appends to `output` the interleaved output frames that the input frames so far make
  // available. `input` holds whole frames of inputChannels samples.
  void convert(std::span<const float> input, std::vector<float>& output);
  void reset() noexcept;

  std::uint32_t inputRate() const noexcept { return inputRate_; }
  std::uint32_t inputChannels() const noexcept { return inputChannels_; }
  std::uint32_t outputRate() const noexcept { return outputRate_; }
  std::uint32_t outputChannels() const noexcept { return outputChannels_; }

 private:
  std::uint32_t inputRate_;
  std::uint32_t inputChannels_;
  std::uint32_t outputRate_;
  std::uint32_t outputChannels_;
  std::uint64_t inputFramesSeen_ = 0;     // input frames consumed before the current call
  std::uint64_t outputFramesMade_ = 0;    // output frames produced so far
  std::vector<float> lastInputFrame_;     // the latest input frame, in output channels
};

}  // namespace platform
