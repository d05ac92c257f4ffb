/*
 * Lists the ways the process-tap capture can fail and gives each one a readable text through the
 * platform's error traits.
 */
#pragma once

#include <array>
#include <string_view>

#include "Platform/Foundation/ErrorEnum.hpp"

namespace tovra {

// Failures of the process-tap system-audio source; the texts are what the orchestration logs and
// stores.
enum class CoreAudioTapCaptureError {
  alreadyRunning,
  notRunning,
  tapCreationFailed,
  aggregateDeviceCreationFailed,
  ioProcCreationFailed,
  deviceStartFailed,
  formatError,
  dataReadError,
  unknownError,
};

}  // namespace tovra

template <>
struct platform::ErrorEnumTraits<tovra::CoreAudioTapCaptureError> {
  static constexpr std::string_view name = "CoreAudioTapCaptureError";
  // Same order as the enumerators: alreadyRunning, value 0, matches the first text and
  // unknownError, value 8, the ninth. A new enumerator needs its text at the same position and a
  // larger array size.
  static constexpr std::array<std::string_view, 9> texts{
      "Capture session is already running",
      "Capture session is not running",
      "Failed to create global audio tap",
      "Failed to create aggregate device",
      "Failed to create device I/O proc",
      "Failed to start audio device",
      "Failed to create AVAudioFormat from tap stream description",
      "Failed to read audio data from tap",
      "Unknown error occurred",
  };
};

