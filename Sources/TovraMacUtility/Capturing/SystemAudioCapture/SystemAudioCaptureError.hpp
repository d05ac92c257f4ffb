#pragma once

#include <array>
#include <string_view>

#include "Platform/Foundation/ErrorEnum.hpp"

namespace tovra {

// Failures of the screen-capture system-audio source (SCKAudioCapture::SystemAudioCaptureError);
// the texts are what the orchestration logs and stores.
enum class SystemAudioCaptureError {
  accessDenied,
  noContentAvailable,
  noDisplaysAvailable,
  captureFailed,
  alreadyRunning,
  notRunning,
};

}  // namespace tovra

template <>
struct platform::ErrorEnumTraits<tovra::SystemAudioCaptureError> {
  static constexpr std::string_view name = "SystemAudioCaptureError";
  static constexpr std::array<std::string_view, 6> texts{
      "Access to screen capture has not been granted by the user",
      "Could not set available content",
      "No displays found or available on the current mac device",
      "Failed to start capturing system audio",
      "Capture session is already running",
      "Capture session is not running",
  };
};

