#pragma once

#include <nlohmann/json.hpp>

#include "StateManagement/AudioCaptureStateType.hpp"
#include "StateManagement/State.hpp"
#include "StateManagement/StreamingChannelStateType.hpp"

namespace tovra {

// What the status reply tells the application about the five channels of the utility's work.
// A plain value: copies are independent, so the reply can encode a copy taken under the owner's guard.
struct ExecutableState {
  State<AudioCaptureStateType> systemAudioCaptureState;
  State<AudioCaptureStateType> microphoneCaptureState;
  State<StreamingChannelStateType> systemAudioPipeState;
  State<StreamingChannelStateType> microphonePipeState;
  State<StreamingChannelStateType> getDevicesSocketState;

  // The record before anything has been set up: both sources idle, every channel unavailable,
  // no errors.
  static ExecutableState initial();

  friend bool operator==(const ExecutableState&, const ExecutableState&) = default;
};

// The status JSON object: the five members in field order, each under its field name.
nlohmann::ordered_json toJSON(const ExecutableState& state);

}  // namespace tovra
