/*
 * Keeps reports in memory so that a test can compare them with what reportOf() builds for an
 * expected error enum value. Reports may come from several threads, so one mutex guards the list.
 */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Executable/ErrorReporter.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"

namespace tovra::testing {

// Records every report; `onReport` runs inside the call, to look at what had happened by then.
class RecordingErrorReporter final : public ErrorReporter {
 public:
  struct Report {
    std::error_code code;  // empty for an exception that is no std::system_error
    std::string text;

    bool operator==(const Report&) const = default;
  };

  void capture(const std::exception& error) noexcept override {
    Report report;
    if (const auto* failure = dynamic_cast<const std::system_error*>(&error)) report.code = failure->code();
    report.text = error.what();
    // Runs before the lock is taken, so the callback may call reports() without deadlock; the
    // current report is not in the list yet.
    if (onReport) onReport();
    const std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  void captureMessage(std::string_view message) noexcept override {
    const std::lock_guard lock(mutex_);
    reports_.push_back({{}, std::string(message)});
  }

  std::vector<Report> reports() const {
    const std::lock_guard lock(mutex_);
    // The copy is made under the lock and stays valid while further reports arrive.
    return reports_;
  }

  std::function<void()> onReport;

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

template <typename E>
RecordingErrorReporter::Report reportOf(E error) {
  return {platform::makeErrorCode(error), std::string(platform::caseText(error))};
}

}  // namespace tovra::testing
