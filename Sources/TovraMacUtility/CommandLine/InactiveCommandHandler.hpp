#pragma once

#include "CommandLine/CommandHandler.hpp"

namespace tovra {

// Accepts every command and does nothing with it: the loop runs with this until the executable
// takes the commands over.
class InactiveCommandHandler final : public CommandHandler {
 public:
  void startCapture(SystemAudioCaptureKind, const std::optional<std::string>&) override {}
  void stopCapture() override {}
  void sendDeviceList() override {}
  void sendStatus() override {}
};

}  // namespace tovra
