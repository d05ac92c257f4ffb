/*
 * Stores in memory what the code under test reports, errors by their what() text and messages as
 * given, so a test can look at them afterwards. One mutex guards both lists, and readers get
 * copies.
 */
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Extensions/ErrorReporter.hpp"

namespace tovra::testing {

// Keeps every message report, from whichever thread it comes.
class RecordingReporter final : public ErrorReporter {
 public:
  // Being noexcept, a failed allocation here would end the program.
  void capture(const std::exception& error) noexcept override {
    const std::lock_guard lock(mutex_);
    errors_.emplace_back(error.what());
  }
  void captureMessage(std::string_view message) noexcept override {
    const std::lock_guard lock(mutex_);
    messages_.emplace_back(message);
  }

  std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> errors() const {
    const std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> errors_;
};

}  // namespace tovra::testing
