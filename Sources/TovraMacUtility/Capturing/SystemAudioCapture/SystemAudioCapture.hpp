#pragma once

#include "TovraMicrophoneCapture/AudioCapture.hpp"

namespace tovra {

// Marks a capture source as one of system audio, so the orchestration can tell it from the
// microphone source. It adds nothing to AudioCapture.
class SystemAudioCapture : public AudioCapture {};

}  // namespace tovra
