/*
 * Builds the start-up record and encodes a record as JSON, where each member passes through the
 * State template's toJSON and from there to the overload for its status type.
 */
#include "StateManagement/ExecutableState.hpp"

namespace tovra {

ExecutableState ExecutableState::initial() {
  // The inner braces are positional: status, hasError, errorMessage.
  return ExecutableState{
      .systemAudioCaptureState = {AudioCaptureStateType::idle, false, ""},
      .microphoneCaptureState = {AudioCaptureStateType::idle, false, ""},
      .systemAudioPipeState = {StreamingChannelStateType::unavailable, false, ""},
      .microphonePipeState = {StreamingChannelStateType::unavailable, false, ""},
      .getDevicesSocketState = {StreamingChannelStateType::unavailable, false, ""},
  };
}

nlohmann::ordered_json toJSON(const ExecutableState& state) {
  // ordered_json keeps insertion order, so the sequence of these assignments is the order of the
  // keys in the reply.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["systemAudioCaptureState"] = toJSON(state.systemAudioCaptureState);
  object["microphoneCaptureState"] = toJSON(state.microphoneCaptureState);
  object["systemAudioPipeState"] = toJSON(state.systemAudioPipeState);
  object["microphonePipeState"] = toJSON(state.microphonePipeState);
  object["getDevicesSocketState"] = toJSON(state.getDevicesSocketState);
  return object;
}

}  // namespace tovra
