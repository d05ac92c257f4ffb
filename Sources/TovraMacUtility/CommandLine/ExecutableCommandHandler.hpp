#pragma once

#include <optional>
#include <string>

#include "CommandLine/CommandHandler.hpp"
#include "Executable/Executable.hpp"

namespace tovra {

// Hands the command loop's commands to the executable.
class ExecutableCommandHandler final : public CommandHandler {
 public:
  explicit ExecutableCommandHandler(Executable& executable) : executable_(executable) {}

  // The capture orchestration does not exist yet: "start" and "stop" are accepted and take no effect.
  void startCapture(SystemAudioCaptureKind, const std::optional<std::string>&) override {}
  void stopCapture() override {}

  void sendDeviceList() override { executable_.sendDeviceList(); }
  void sendStatus() override { executable_.sendStatus(); }

 private:
  Executable& executable_;
};

}  // namespace tovra
