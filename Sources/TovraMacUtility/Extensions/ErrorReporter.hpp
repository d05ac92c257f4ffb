#pragma once

#include <exception>
#include <string_view>

namespace tovra {

// Where the executable hands the failures it reports. The running utility uses the process's
// error-reporting client; tests put a recorder in its place. Any thread may call it, and a call
// never waits for the network, so it may be made from a capture callback.
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;

  // A std::system_error of one of our error enumerations, or any other exception.
  virtual void capture(const std::exception& error) noexcept = 0;
  virtual void captureMessage(std::string_view message) noexcept = 0;
};

}  // namespace tovra
