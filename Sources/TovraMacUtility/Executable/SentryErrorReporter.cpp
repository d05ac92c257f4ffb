#include "Executable/SentryErrorReporter.hpp"

#include "Platform/ErrorReporting/SentrySDK.hpp"

namespace tovra {

SentryErrorReporter::SentryErrorReporter() : SentryErrorReporter(platform::SentrySDK::shared()) {}

SentryErrorReporter::SentryErrorReporter(platform::SentrySDK& client) : client_(client) {}

// A report that cannot be made (out of memory while building it) is dropped: reporting must never
// turn a handled failure into a new one.
void SentryErrorReporter::capture(const std::exception& error) noexcept {
  try {
    client_.capture(error);
  } catch (...) {
  }
}

void SentryErrorReporter::captureMessage(std::string_view message) noexcept {
  try {
    client_.captureMessage(message);
  } catch (...) {
  }
}

}  // namespace tovra
