#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovra {

// The status of a capture source as the application reads it.
enum class AudioCaptureStateType { running, idle };

// "running" or "idle".
std::string_view text(AudioCaptureStateType status) noexcept;
// Exact, case-sensitive match of one of the two texts; anything else gives none.
std::optional<AudioCaptureStateType> audioCaptureStateTypeFromText(std::string_view text) noexcept;

// A status is written as its text, never as a number.
nlohmann::ordered_json toJSON(AudioCaptureStateType status);

}  // namespace tovra
