/*
 * Turns BackendError values into std::error_code: make_error_code pairs the number with one shared
 * category, which maps the number back to a text when a message is asked for.
 */
#include "Platform/Audio/AudioBackend.hpp"

#include <string>

namespace platform {

namespace {

class BackendErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "AudioBackend"; }
  std::string message(int value) const override {
    switch (static_cast<BackendError>(value)) {
      case BackendError::unknownDevice: return "No such audio device";
      case BackendError::noSuchDirection: return "The device has no streams of that direction";
      case BackendError::unsupportedFormat: return "The stream format cannot be delivered";
      case BackendError::serverUnavailable: return "The sound server is not available";
      case BackendError::streamFailed: return "The audio stream failed";
    }
    // Reached for a number outside the enum, such as 0, because an error_code can carry any int.
    return "Unknown audio backend error";
  }
};

}  // namespace

const std::error_category& backendErrorCategory() noexcept {
  // Categories compare by address, so every code has to refer to this single object.
  static const BackendErrorCategory category;
  return category;
}

std::error_code make_error_code(BackendError error) noexcept { return {static_cast<int>(error), backendErrorCategory()}; }

}  // namespace platform
