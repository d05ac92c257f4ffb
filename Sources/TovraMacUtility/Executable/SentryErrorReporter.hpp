#pragma once

#include <exception>
#include <string_view>

#include "Executable/ErrorReporter.hpp"

namespace platform {
class SentrySDK;
}

namespace tovra {

// Reports through an error-reporting client; by default the process's own. The client discards
// what it gets before it has been started, so reports made during start-up go nowhere.
class SentryErrorReporter final : public ErrorReporter {
 public:
  SentryErrorReporter();
  explicit SentryErrorReporter(platform::SentrySDK& client);

  void capture(const std::exception& error) noexcept override;
  void captureMessage(std::string_view message) noexcept override;

 private:
  platform::SentrySDK& client_;
};

}  // namespace tovra
