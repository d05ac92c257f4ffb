/*
 * Conversion runs in two steps: createPCMBuffer() copies the sample buffer's audio into a PCM
 * buffer, and pcmBufferFloatData() flattens that into one float array, channel after channel. The
 * second step picks the sample type by which channel pointer is non-null, and gatherChannels()
 * does the layout work for each type, with the scaling passed in as a function. A missing format
 * description or missing channel data comes back as an error value, while a buffer that cannot be
 * made or filled gives an empty result and a log line.
 */
#include "TovraAudioProcessing/AudioProcessing.hpp"

#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

namespace {

void log(std::string_view message, LogLevel level) {
  TovraLogger::shared().log(message, level, TovraProcess::audioProcessing);
}

std::string_view presence(const void* channelData) { return channelData != nullptr ? "has values" : "empty"; }

// channelCount x frameLength samples, channel after channel, each converted by `convert`.
template <typename Sample, typename Convert>
std::vector<float> gatherChannels(const Sample* const* channels, platform::AVAudioFrameCount frameLength,
                                  platform::AVAudioChannelCount channelCount, std::size_t stride, Convert convert) {
  // Widened before the index arithmetic below, so that on a 64-bit platform frame * stride is not
  // computed in 32 bits.
  const std::size_t frames = frameLength;
  std::vector<float> out;
  // Filled by appending, so the samples are written once rather than zeroed first.
  out.reserve(std::size_t{channelCount} * frames);
  // Example: interleaved stereo L0 R0 L1 R1 has stride 2. Channel 0 reads indexes 0 and 2, channel
  // 1 starts one sample later and reads 1 and 3, which gives L0 L1 R0 R1. With a single channel
  // both layouts have stride 1 and start at channels[0].
  for (std::size_t channel = 0; channel < channelCount; ++channel) {
    // Interleaved data has one pointer for all channels; planar data one per channel.
    const Sample* first = stride == 1 ? channels[channel] : channels[0] + channel;
    // Contiguous floats are copied as one block and `convert` is not called for them, so this
    // shortcut holds only while the float conversion returns its argument unchanged. The test is
    // made at compile time because the integer types could not be inserted without scaling.
    if constexpr (std::is_same_v<Sample, float>) {
      if (stride == 1) {
        out.insert(out.end(), first, first + frames);
        continue;
      }
    }
    for (std::size_t frame = 0; frame < frames; ++frame) out.push_back(convert(first[frame * stride]));
  }
  return out;
}

}  // namespace

AudioProcessing::PCMBufferResult AudioProcessing::createPCMBuffer(const platform::CMSampleBuffer& sampleBuffer,
                                                                  bool logBufferInfo) {
  using Access = platform::AVAudioPCMBuffer::BufferListAccess;
  const Access access = sampleBuffer.bufferListReadOnly() ? Access::readOnly : Access::writable;
  const platform::CMAudioFormatDescription* sDescr = platform::CMSampleBufferGetFormatDescription(sampleBuffer);
  const platform::CMItemCount numSamples = platform::CMSampleBufferGetNumSamples(sampleBuffer);
  // Must come before the description is dereferenced for the format below. Unlike the empty
  // results further down, this one carries an error, so capturedSamples() passes it to its error
  // callback.
  if (sDescr == nullptr) {
    log("Aborting PCM buffer creation due to no sample buffer format description", LogLevel::warning);
    return {nullptr, AudioProcessingError::noSampleBufferDescription()};
  }

  auto avFmt = platform::AVAudioFormat::make(*sDescr);
  // The frame capacity is 32-bit unsigned and the copy's frame count 32-bit signed: a count beyond
  // either (or a negative one) cannot be held, and must not wrap into a smaller one.
  std::shared_ptr<platform::AVAudioPCMBuffer> pcmBuffer;
  // Without the upper bound, a count of 4,294,967,808 (2^32 + 512) would be cast to a capacity of
  // 512 frames. Zero is let through.
  if (numSamples >= 0 && numSamples <= std::numeric_limits<std::int32_t>::max()) {
    pcmBuffer = platform::AVAudioPCMBuffer::make(avFmt, static_cast<platform::AVAudioFrameCount>(numSamples), access);
  }
  // Catches both a count outside the range above and a make() that returned nothing. As the result
  // holds neither buffer nor error, capturedSamples() returns none without calling its error
  // callback.
  if (!pcmBuffer) {
    log("PCMBuffer is nil", LogLevel::warning);
    return {};
  }
  const auto frameCount = static_cast<std::int32_t>(numSamples);
  // pcmBufferFloatData() reads this length to know how many frames to gather from each channel.
  pcmBuffer->setFrameLength(static_cast<platform::AVAudioFrameCount>(frameCount));

  if (platform::AudioBufferList* list = pcmBuffer->mutableAudioBufferList()) {
    // A buffer whose data cannot be copied would otherwise go out as frameCount frames of silence
    // that were never captured.
    const platform::OSStatus status =
        platform::CMSampleBufferCopyPCMDataIntoAudioBufferList(sampleBuffer, 0, frameCount, list);
    if (status != platform::noErr) {
      log("PCMBuffer data copy failed with status: " + std::to_string(status), LogLevel::warning);
      return {};
    }
  } else {
    // A missing writable list does not end the conversion: nothing is copied here, and the buffer
    // goes on to the channel data check below.
    log("PCMBuffer audio buffer list reference is nil", LogLevel::warning);
  }

  // Pointers are tested, not the frame count, so a buffer of zero frames passes if it has channel
  // data and later yields an empty array rather than none.
  const bool hasSamples = pcmBuffer->int16ChannelData() != nullptr || pcmBuffer->int32ChannelData() != nullptr ||
                          pcmBuffer->floatChannelData() != nullptr;
  // The description costs more than the conversion itself; it is only composed where it is read.
  std::string bufferInfo;
  if (logBufferInfo || !hasSamples) bufferInfo = generateBufferInfo(*pcmBuffer, *sDescr, numSamples, *avFmt);
  if (logBufferInfo) log(bufferInfo, LogLevel::info);
  if (hasSamples) return {std::move(pcmBuffer), std::nullopt};

  // Logged before the next line moves the text into the error, which leaves bufferInfo
  // unspecified.
  log("Buffer has no audio samples. " + bufferInfo, LogLevel::error);
  return {nullptr, AudioProcessingError::noAudioSamples(std::move(bufferInfo))};
}

std::optional<std::vector<float>> AudioProcessing::pcmBufferFloatData(const platform::AVAudioPCMBuffer& pcmBuffer) {
  const platform::AVAudioFrameCount frameLength = pcmBuffer.frameLength();
  const platform::AVAudioChannelCount channelCount = pcmBuffer.format().channelCount();
  const std::size_t stride = pcmBuffer.stride();
  // The first non-null view decides the sample type. Float samples keep their values, even those
  // outside -1.0 to 1.0; the integer overloads below are chosen by pointer type, and each applies
  // its own scale.
  if (const float* const* floats = pcmBuffer.floatChannelData()) {
    return gatherChannels(floats, frameLength, channelCount, stride, [](float sample) { return sample; });
  }
  if (const std::int16_t* const* int16s = pcmBuffer.int16ChannelData()) {
    return convertIntSamplesToFloat(int16s, frameLength, channelCount, stride);
  }
  if (const std::int32_t* const* int32s = pcmBuffer.int32ChannelData()) {
    return convertIntSamplesToFloat(int32s, frameLength, channelCount, stride);
  }
  log("Buffer has no audio samples", LogLevel::error);
  return std::nullopt;
}

std::string AudioProcessing::generateBufferInfo(const platform::AVAudioPCMBuffer& pcmBuffer,
                                                const platform::CMAudioFormatDescription& sDescr,
                                                platform::CMItemCount numSamples,
                                                const platform::AVAudioFormat& avFmt) {
  std::string info = "Buffer info:";
  info += "\nSample buffer format description: " + sDescr.description();
  info += "\nSample buffer number of samples: " + std::to_string(numSamples);
  info += "\nAudio format: " + platform::description(avFmt.settings());
  info += "\nPCM buffer channel count: " + std::to_string(pcmBuffer.format().channelCount());
  info += "\nPCM buffer frame length: " + std::to_string(pcmBuffer.frameLength());
  info += "\nPCM buffer audio buffer list: " + platform::description(*pcmBuffer.audioBufferList());
  // These last three entries tell whether a channel pointer exists, not whether the samples behind
  // it are non-zero.
  info += "\nPCM buffer Int16 buffer: ";
  info += presence(pcmBuffer.int16ChannelData());
  info += "\nPCM buffer Int32 buffer: ";
  info += presence(pcmBuffer.int32ChannelData());
  info += "\nPCM buffer Float buffer: ";
  info += presence(pcmBuffer.floatChannelData());
  return info;
}

std::vector<float> AudioProcessing::convertIntSamplesToFloat(const std::int16_t* const* channels,
                                                             platform::AVAudioFrameCount frameLength,
                                                             platform::AVAudioChannelCount channelCount,
                                                             std::size_t stride) {
  // The negative end goes slightly past -1.0: -32,768 / 32,767 is about -1.00003, so code using
  // the result must not assume a strict -1.0 to 1.0 range.
  return gatherChannels(channels, frameLength, channelCount, stride,
                        [](std::int16_t sample) { return static_cast<float>(sample) / Constants::int16Divisor; });
}

std::vector<float> AudioProcessing::convertIntSamplesToFloat(const std::int32_t* const* channels,
                                                             platform::AVAudioFrameCount frameLength,
                                                             platform::AVAudioChannelCount channelCount,
                                                             std::size_t stride) {
  // A float has 24 significant bits, so large samples are rounded by the cast; multiplying by a
  // power of two then adds no further rounding. For example, 1,073,741,824 (2^30) becomes exactly
  // 0.5.
  return gatherChannels(channels, frameLength, channelCount, stride,
                        [](std::int32_t sample) { return static_cast<float>(sample) * Constants::int32Scale; });
}

// Called from a catch handler inside the noexcept capturedSamples(), often when memory has run
// out. Logging may itself throw then, and an exception leaving this function would terminate the
// process, so the message is given up instead.
void AudioProcessing::logFailure(const std::exception& error) noexcept {
  try {
    TovraLogger::shared().log(error.what(), LogLevel::error, TovraProcess::audioProcessing);
  } catch (...) {
  }
}

}  // namespace tovra
