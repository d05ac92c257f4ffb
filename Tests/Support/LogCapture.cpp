/*
 * Registers a destination with a logger and keeps each record it is given, so that tests can count
 * or await messages. The logger calls the sink's write, which appends under the sink's mutex and
 * then wakes waiters; the query methods lock the same mutex. Registration lasts from constructor
 * to destructor.
 */
#include "Support/LogCapture.hpp"

#include <atomic>

namespace tovra::testing {

namespace {

// Counts lines, not occurrences, and an empty fragment matches every line. Callers hold the sink's
// mutex.
std::size_t linesContaining(const std::vector<CapturedLine>& lines, std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& line : lines) {
    if (line.text.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

class LogCapture::Sink final : public LogDestination {
 public:
  // The shared counter gives each sink its own identifier, so that removing one capture by name
  // leaves others on the same logger in place.
  Sink() : id_("test-capture-" + std::to_string(next_++)) {}
  const std::string& identifier() const override { return id_; }
  LogLevel minimumLevel() const override { return LogLevel::trace; }
  void write(const LogRecord& record, std::string_view) override {
    {
      std::lock_guard lock(mutex);
      lines.push_back({record.level, std::string(record.text)});
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex right away.
    changed.notify_all();
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<CapturedLine> lines;

 private:
  static inline std::atomic<int> next_{0};
  std::string id_;
};

LogCapture::LogCapture(TovraLogger& logger) : logger_(logger), sink_(std::make_shared<Sink>()) {
  logger_.logWriter().addDestination(sink_);
}

LogCapture::~LogCapture() { logger_.logWriter().removeDestination(sink_->identifier()); }

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

std::size_t LogCapture::count(LogLevel level, TovraProcess process, std::string_view message) const {
  const std::string expected = "[" + std::string(text(process)) + "] " + std::string(message);
  std::lock_guard lock(sink_->mutex);
  std::size_t n = 0;
  for (const auto& line : sink_->lines) {
    if (line.level == level && line.text == expected) ++n;
  }
  return n;
}

std::size_t LogCapture::countContaining(std::string_view fragment) const {
  std::lock_guard lock(sink_->mutex);
  return linesContaining(sink_->lines, fragment);
}

bool LogCapture::waitFor(std::string_view fragment, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mutex);
  // Records captured before the call count too; clear() first to wait for a new one.
  return sink_->changed.wait_for(lock, timeout, [&] { return linesContaining(sink_->lines, fragment) > 0; });
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace tovra::testing
