#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovra {

// The status of an output channel (a named pipe or the device-list socket) as the application reads it.
enum class StreamingChannelStateType { ready, unavailable };

// "ready" or "unavailable".
std::string_view text(StreamingChannelStateType status) noexcept;
// Exact, case-sensitive match of one of the two texts; anything else gives none.
std::optional<StreamingChannelStateType> streamingChannelStateTypeFromText(std::string_view text) noexcept;

// A status is written as its text, never as a number.
nlohmann::ordered_json toJSON(StreamingChannelStateType status);

}  // namespace tovra
