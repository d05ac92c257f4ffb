/*
 * Stands in for the real command handler and turns each call into a HandledCall value, so that a
 * test can compare what arrived, and in which order, with what it expects. The list only grows
 * until the test clears it.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CommandLine/CommandHandler.hpp"

namespace tovra::testing {

// One call the command loop made.
struct HandledCall {
  enum class Type { startCapture, stopCapture, sendDeviceList, sendStatus };

  HandledCall(Type callType, SystemAudioCaptureKind captureKind = SystemAudioCaptureKind::screenCaptureKit,
              std::optional<std::string> device = std::nullopt)
      : type(callType), kind(captureKind), deviceId(std::move(device)) {}

  Type type;
  SystemAudioCaptureKind kind;
  std::optional<std::string> deviceId;

  // Compares type, kind and deviceId, so two stop calls are equal because both carry the default
  // kind and no device.
  bool operator==(const HandledCall&) const = default;
};

// Records the commands in the order they arrive; only the loop's thread calls it.
class RecordingCommandHandler final : public CommandHandler {
 public:
  void startCapture(SystemAudioCaptureKind kind, const std::optional<std::string>& deviceId) override {
    calls.push_back({HandledCall::Type::startCapture, kind, deviceId});
  }
  void stopCapture() override { calls.push_back({HandledCall::Type::stopCapture}); }
  void sendDeviceList() override { calls.push_back({HandledCall::Type::sendDeviceList}); }
  void sendStatus() override { calls.push_back({HandledCall::Type::sendStatus}); }

  std::vector<HandledCall> calls;
};

}  // namespace tovra::testing
