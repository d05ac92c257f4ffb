#pragma once

#include <optional>
#include <string>

#include "Capturing/SystemAudioCapture/SystemAudioCaptureKind.hpp"

namespace tovra {

// What the command loop hands its commands to. The executable implements it; tests record calls.
// Every call runs on the command loop's thread, one at a time, in the order of the lines.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Returns once the start has been set going.
  virtual void startCapture(SystemAudioCaptureKind kind, const std::optional<std::string>& deviceId) = 0;
  // Returns at once; the stop runs in a task of its own.
  virtual void stopCapture() = 0;
  // Both return when the reply has been sent (or has failed).
  virtual void sendDeviceList() = 0;
  virtual void sendStatus() = 0;
};

}  // namespace tovra
