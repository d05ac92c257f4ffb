#pragma once

// One permission of the simulated system (the microphone, screen capture): its state and what the
// user answers when asked. Answers reach their completions on the global queue, never on the
// asking thread and never before request() returns.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"

namespace platform {

class SimulatedPermission : public std::enable_shared_from_this<SimulatedPermission> {
 public:
  struct Settings {
    BackendPermissionState state = BackendPermissionState::granted;
    std::optional<bool> answer = true;  // none: the user does not answer until told to
    std::chrono::nanoseconds answerDelay{};
  };

  explicit SimulatedPermission(Settings settings) : settings_(settings) {}

  BackendPermissionState state() const;
  void setState(BackendPermissionState state);
  void setAnswer(std::optional<bool> answer);
  // The first answer decides an undecided permission; every waiting request gets the outcome.
  void answerPendingRequests(bool answer);
  void request(std::function<void(bool granted)> completion);
  std::size_t requestCount() const;

 private:
  // Whether access is granted now, after `answer` has decided an undecided state.
  bool settleLocked(bool answer);

  mutable std::mutex mutex_;
  Settings settings_;
  std::vector<std::function<void(bool)>> pending_;
  std::size_t requests_ = 0;
};

}  // namespace platform
