#pragma once

#include <string>
#include <utility>

namespace tovra {

// The two ways turning a sample buffer into a PCM buffer fails. A plain copyable value, since it
// travels to subscribers on an error stream; it has no message text of its own.
struct AudioProcessingError {
  enum class Kind {
    noAudioSamples,             // the PCM buffer has no 16-bit, 32-bit integer or float data
    noSampleBufferDescription,  // the sample buffer has no format description
  };

  Kind kind;
  std::string bufferInfo;  // the buffer description for noAudioSamples, else empty

  static AudioProcessingError noAudioSamples(std::string bufferInfo) {
    return {Kind::noAudioSamples, std::move(bufferInfo)};
  }
  static AudioProcessingError noSampleBufferDescription() { return {Kind::noSampleBufferDescription, {}}; }

  bool isNoAudioSamples() const noexcept { return kind == Kind::noAudioSamples; }
  bool isNoSampleBufferDescription() const noexcept { return kind == Kind::noSampleBufferDescription; }

  friend bool operator==(const AudioProcessingError&, const AudioProcessingError&) = default;
};

}  // namespace tovra
