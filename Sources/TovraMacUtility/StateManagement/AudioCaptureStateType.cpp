/*
 * Keeps both spellings of the capture status in one switch; parsing and JSON output go through it,
 * so they cannot disagree.
 */
#include "StateManagement/AudioCaptureStateType.hpp"

#include <string>

namespace tovra {

std::string_view text(AudioCaptureStateType status) noexcept {
  switch (status) {
    case AudioCaptureStateType::running: return "running";
    case AudioCaptureStateType::idle: return "idle";
  }
  return {};
}

std::optional<AudioCaptureStateType> audioCaptureStateTypeFromText(std::string_view text) noexcept {
  // A new enumerator must be added here too, or its own text would parse to nullopt.
  for (const auto status : {AudioCaptureStateType::running, AudioCaptureStateType::idle}) {
    if (tovra::text(status) == text) return status;
  }
  return std::nullopt;
}

nlohmann::ordered_json toJSON(AudioCaptureStateType status) { return std::string(text(status)); }

}  // namespace tovra
