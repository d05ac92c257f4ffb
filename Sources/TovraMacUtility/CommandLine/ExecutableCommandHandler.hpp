#pragma once

#include <optional>
#include <string>

#include "CommandLine/CommandHandler.hpp"
#include "Executable/Executable.hpp"

namespace tovra {

// Hands the command loop's commands to the executable. Every "start" makes a new system-audio
// source of the kind asked for; the executable decides whether it is used or dropped.
class ExecutableCommandHandler final : public CommandHandler {
 public:
  explicit ExecutableCommandHandler(Executable& executable) : executable_(executable) {}

  void startCapture(SystemAudioCaptureKind kind, const std::optional<std::string>& deviceId) override {
    executable_.startCapture(executable_.makeSystemAudioSource(kind), deviceId);
  }
  void stopCapture() override { executable_.stopCapture(); }

  void sendDeviceList() override { executable_.sendDeviceList(); }
  void sendStatus() override { executable_.sendStatus(); }

 private:
  Executable& executable_;
};

}  // namespace tovra
