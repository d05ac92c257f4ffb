#pragma once

namespace tovra {

// Which system-audio source a "start" line asks for: the screen-capture source, or the process tap
// ("start ca") where the system offers it.
enum class SystemAudioCaptureKind {
  screenCaptureKit,
  coreAudioTap,
};

}  // namespace tovra
