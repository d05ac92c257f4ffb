// Minimal placeholder: console only. The full logger replaces this file.
#include "TovraLogger/TovraLogger.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tovra {

struct LogWriter::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<LogDestination>> destinations;
};

LogWriter::LogWriter() : state_(std::make_unique<State>()) {}
LogWriter::~LogWriter() = default;

void LogWriter::addDestination(std::shared_ptr<LogDestination> destination) {
  std::lock_guard lock(state_->mutex);
  state_->destinations.push_back(std::move(destination));
}

bool LogWriter::removeDestination(std::string_view identifier) {
  std::lock_guard lock(state_->mutex);
  auto& d = state_->destinations;
  auto it = std::find_if(d.begin(), d.end(), [&](auto& x) { return x->identifier() == identifier; });
  if (it == d.end()) return false;
  d.erase(it);
  return true;
}

void LogWriter::dispatch(LogLevel level, std::string_view text) {
  std::vector<std::shared_ptr<LogDestination>> copy;
  {
    std::lock_guard lock(state_->mutex);
    copy = state_->destinations;
  }
  LogRecord record{level, std::chrono::system_clock::now(), text};
  const std::string line = formatLogLine(record);
  for (auto& d : copy) {
    if (d->minimumLevel() <= level) d->write(record, line);
  }
}

void LogWriter::reportError(const LogDestination*, std::string_view) {}

std::string formatLogLine(const LogRecord& record) {
  return "0000-00-00 00:00:00.000 [" + std::string(printedName(record.level)) + "] > " + std::string(record.text);
}

namespace {
class ConsoleDestination final : public LogDestination {
 public:
  explicit ConsoleDestination(int fd) : fd_(fd) {}
  const std::string& identifier() const override { return id_; }
  LogLevel minimumLevel() const override { return LogLevel::debug; }
  void write(const LogRecord&, std::string_view line) override {
    std::string out(line);
    out += '\n';
    [[maybe_unused]] auto n = ::write(fd_, out.data(), out.size());
  }

 private:
  int fd_;
  std::string id_;
};
}  // namespace

TovraLogger& TovraLogger::shared() {
  static TovraLogger* instance = new TovraLogger();
  return *instance;
}

TovraLogger::TovraLogger(int consoleFd) : logWriter_(std::make_unique<LogWriter>()), consoleFd_(consoleFd) {
  logWriter_->addDestination(std::make_shared<ConsoleDestination>(consoleFd_));
}
TovraLogger::~TovraLogger() = default;

void TovraLogger::log(std::string_view message, LogLevel type, TovraProcess process) {
  if (type < LogLevel::info) return;
  std::string composed = "[" + std::string(text(process)) + "] " + std::string(message);
  logWriter_->dispatch(type, composed);
}

void TovraLogger::setLogPath(const std::optional<std::string>&) {}

}  // namespace tovra
