#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "StateManagement/AudioCaptureStateType.hpp"
#include "StateManagement/StreamingChannelStateType.hpp"

namespace tovra {

// The state of one channel. Writers always give all three fields and keep hasError false together
// with an empty errorMessage, so the application never sees a stale error text.
template <typename StatusType>
struct State {
  StatusType status;
  bool hasError;
  std::string errorMessage;

  friend bool operator==(const State&, const State&) = default;
};

// {"status":…,"hasError":…,"errorMessage":…}, in that order; errorMessage is written also when empty.
template <typename StatusType>
nlohmann::ordered_json toJSON(const State<StatusType>& state) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["status"] = toJSON(state.status);
  object["hasError"] = state.hasError;
  object["errorMessage"] = state.errorMessage;
  return object;
}

}  // namespace tovra
