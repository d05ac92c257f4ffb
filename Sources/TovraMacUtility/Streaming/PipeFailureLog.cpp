#include "Streaming/PipeFailureLog.hpp"

#include <string_view>
#include <utility>

#include "Streaming/QuotedPath.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

void logCount(std::string_view ending, std::uint64_t chunks, const std::string& path) noexcept {
  try {
    TovraLogger::shared().log("Dropped " + std::to_string(chunks) + " chunks for pipe " + quotedPath(path) +
                                  std::string(ending),
                              LogLevel::warning, TovraProcess::namedPipe);
  } catch (...) {
    // A count line that cannot be made must not take the capture queue down with it.
  }
}

constexpr std::string_view stillFailing = " so far; the pipe still fails";
constexpr std::string_view resumed = " before writing resumed";

}  // namespace

PipeFailureLog::PipeFailureLog(std::string path, std::chrono::nanoseconds summaryInterval, Clock clock)
    : path_(std::move(path)), summaryInterval_(summaryInterval), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point PipeFailureLog::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void PipeFailureLog::chunkDropped() noexcept {
  const auto time = now();
  if (droppedChunks_++ == 0) {
    nextSummary_ = time + summaryInterval_;
    return;
  }
  if (time >= nextSummary_) {
    nextSummary_ = time + summaryInterval_;
    logCount(stillFailing, droppedChunks_, path_);
  }
}

bool PipeFailureLog::shouldLog(Line line) noexcept {
  if (droppedChunks_ == 0) return true;
  const std::uint32_t bit = 1U << static_cast<unsigned>(line);
  if ((loggedLines_ & bit) != 0) return false;
  loggedLines_ |= bit;
  return true;
}

void PipeFailureLog::endRun() noexcept {
  // A run of one chunk said all there was to say with its own lines.
  if (droppedChunks_ > 1) logCount(resumed, droppedChunks_, path_);
  droppedChunks_ = 0;
  loggedLines_ = 0;
}

}  // namespace tovra
