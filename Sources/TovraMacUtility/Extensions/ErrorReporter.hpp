#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "TovraAudioProcessing/AudioProcessingError.hpp"

namespace tovra {

// Where the executable hands the failures it reports. The running utility uses the process's
// error-reporting client; tests put a recorder in its place. Any thread may call it, and a call
// never waits for the network, so it may be made from a capture callback.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;

  // A std::system_error of one of our error enumerations, or any other exception.
  virtual void capture(const std::exception& error) noexcept = 0;
  virtual void captureMessage(std::string_view message) noexcept = 0;

  // A captured buffer that could not be converted, as the message the service receives.
  void captureConversionError(const AudioProcessingError& error) noexcept {
    try {
      if (error.isNoAudioSamples()) {
        captureMessage(std::string(Constants::noAudioSamplesPrefix) + error.bufferInfo);
      } else {
        captureMessage(Constants::noSampleBufferDescriptionMessage);
      }
    } catch (...) {
      // No message can be made without memory; the capture path goes on without it.
    }
  }

  struct Constants {
    static constexpr std::string_view noAudioSamplesPrefix = "Buffer has no audio samples: ";
    static constexpr std::string_view noSampleBufferDescriptionMessage =
        "No sample buffer format description. Aborted PCM buffer creation.";
  };
};

}  // namespace tovra
