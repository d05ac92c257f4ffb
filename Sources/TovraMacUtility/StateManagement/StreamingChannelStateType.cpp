/*
 * Converts the channel status to text, and from text by trying each status against that same
 * switch.
 */
#include "StateManagement/StreamingChannelStateType.hpp"

#include <string>

namespace tovra {

std::string_view text(StreamingChannelStateType status) noexcept {
  switch (status) {
    case StreamingChannelStateType::ready: return "ready";
    case StreamingChannelStateType::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; toJSON then writes an
  // empty string.
  return {};
}

std::optional<StreamingChannelStateType> streamingChannelStateTypeFromText(std::string_view text) noexcept {
  for (const auto status : {StreamingChannelStateType::ready, StreamingChannelStateType::unavailable}) {
    if (tovra::text(status) == text) return status;
  }
  return std::nullopt;
}

nlohmann::ordered_json toJSON(StreamingChannelStateType status) { return std::string(text(status)); }

}  // namespace tovra
