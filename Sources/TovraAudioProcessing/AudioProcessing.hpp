#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Media/AVFAudio.hpp"
#include "Platform/Media/CoreMedia.hpp"
#include "TovraAudioProcessing/AudioProcessingError.hpp"

namespace tovra {

// Stateless conversion of captured sample buffers into float samples: sample buffer -> PCM buffer
// -> one flat float array. Runs on whatever thread delivers the buffers. Failures come back as
// values; only running out of memory throws (std::bad_alloc), which callers treat as any other error.
class AudioProcessing {
 public:
  using AudioProcessingError = tovra::AudioProcessingError;

  // Both empty: no PCM buffer and no failure (the reason has been logged).
  struct PCMBufferResult {
    std::shared_ptr<platform::AVAudioPCMBuffer> buffer;
    std::optional<AudioProcessingError> error;
  };

  struct Constants {
    // 16-bit samples are divided by 32,767 rather than 32,768, so that the largest one is exactly 1.0.
    static constexpr float int16Divisor = 32'767.0F;
    // 32-bit samples are scaled by 2^-31: the smallest gives -1.0, the largest rounds to 1.0.
    static constexpr float int32Scale = 0x1p-31F;
  };

  AudioProcessing() = delete;

  // A PCM buffer holding the sample buffer's audio. logBufferInfo asks for the buffer description
  // to be logged at info. A sample buffer whose list the platform withholds
  // (CMSampleBuffer::bufferListReadOnly) gives a PCM buffer without a writable list.
  static PCMBufferResult createPCMBuffer(const platform::CMSampleBuffer& sampleBuffer, bool logBufferInfo);

  // A capture callback's conversion: the buffer's float samples, or none. A conversion failure goes
  // to `onConversionError` (nothing is logged for it); any other failure (memory) is logged with the
  // audio-processing tag. Never throws.
  template <typename OnConversionError>
  static std::optional<std::vector<float>> capturedSamples(const platform::CMSampleBuffer& sampleBuffer,
                                                           bool logBufferInfo,
                                                           OnConversionError&& onConversionError) noexcept {
    try {
      auto converted = createPCMBuffer(sampleBuffer, logBufferInfo);
      if (converted.error) {
        onConversionError(*converted.error);
        return std::nullopt;
      }
      if (!converted.buffer) return std::nullopt;
      return pcmBufferFloatData(*converted.buffer);
    } catch (const std::exception& error) {
      logFailure(error);
    } catch (...) {
    }
    return std::nullopt;
  }

  // channelCount x frameLength samples, channel after channel; none when the buffer has no 16-bit,
  // 32-bit integer or float data. Interleaved channels come out de-interleaved, like planar ones.
  static std::optional<std::vector<float>> pcmBufferFloatData(const platform::AVAudioPCMBuffer& pcmBuffer);

 private:
  static void logFailure(const std::exception& error) noexcept;
  static std::string generateBufferInfo(const platform::AVAudioPCMBuffer& pcmBuffer,
                                        const platform::CMAudioFormatDescription& sDescr,
                                        platform::CMItemCount numSamples, const platform::AVAudioFormat& avFmt);

  // Integer samples to floats, channel after channel. A channel's first sample is channels[c] for
  // planar data, or channels[0] + c for interleaved data, and its frames lie `stride` apart.
  static std::vector<float> convertIntSamplesToFloat(const std::int16_t* const* channels,
                                                     platform::AVAudioFrameCount frameLength,
                                                     platform::AVAudioChannelCount channelCount, std::size_t stride);
  static std::vector<float> convertIntSamplesToFloat(const std::int32_t* const* channels,
                                                     platform::AVAudioFrameCount frameLength,
                                                     platform::AVAudioChannelCount channelCount, std::size_t stride);
};

}  // namespace tovra
