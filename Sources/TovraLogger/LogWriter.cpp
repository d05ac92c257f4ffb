#include <algorithm>
#include <mutex>
#include <vector>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

namespace {
using DestinationList = std::vector<std::shared_ptr<LogDestination>>;
}  // namespace

// Loggers read the destination list on every record while tests and setLogPath change it, so the
// list is an immutable snapshot replaced as a whole. The mutex guards only the pointer: a reader
// holds it for one reference-count increment, never while a destination writes. (libstdc++ 12's
// std::atomic<std::shared_ptr> would do the same job but its load releases with relaxed order,
// which ThreadSanitizer rightly reports as a race.)
struct LogWriter::State {
  std::shared_ptr<const DestinationList> snapshot() const {
    std::lock_guard lock(snapshotMutex);
    return destinations;
  }
  void replace(std::shared_ptr<const DestinationList> list) {
    std::lock_guard lock(snapshotMutex);
    destinations.swap(list);
  }

  std::mutex changeMutex;  // serialises changes with one another
  mutable std::mutex snapshotMutex;
  std::shared_ptr<const DestinationList> destinations = std::make_shared<const DestinationList>();
  LogDateFormatter formatter;
};

LogWriter::LogWriter() : state_(std::make_unique<State>()) {}
LogWriter::~LogWriter() = default;

void LogWriter::addDestination(std::shared_ptr<LogDestination> destination) {
  if (!destination) return;
  std::lock_guard lock(state_->changeMutex);
  auto list = std::make_shared<DestinationList>(*state_->snapshot());
  list->push_back(std::move(destination));
  state_->replace(std::move(list));
}

bool LogWriter::removeDestination(std::string_view identifier) {
  std::lock_guard lock(state_->changeMutex);
  const auto current = state_->snapshot();
  const auto found = std::find_if(current->begin(), current->end(),
                                  [&](const auto& destination) { return destination->identifier() == identifier; });
  if (found == current->end()) return false;
  auto list = std::make_shared<DestinationList>();
  list->reserve(current->size() - 1);
  for (auto it = current->begin(); it != current->end(); ++it) {
    if (it != found) list->push_back(*it);
  }
  state_->replace(std::move(list));
  return true;
}

void LogWriter::dispatch(LogLevel level, std::string_view text) { dispatchExcept(nullptr, level, text); }

void LogWriter::dispatchExcept(const LogDestination* origin, LogLevel level, std::string_view text) {
  const auto destinations = state_->snapshot();
  const auto accepts = [&](const std::shared_ptr<LogDestination>& destination) {
    return destination.get() != origin && destination->minimumLevel() <= level;
  };
  if (std::none_of(destinations->begin(), destinations->end(), accepts)) return;

  // Dated once and formatted once, whatever the number of destinations.
  const LogRecord record{level, std::chrono::system_clock::now(), text};
  const std::string line = formatLine(record);
  for (const auto& destination : *destinations) {
    if (accepts(destination)) destination->write(record, line);
  }
}

std::string LogWriter::formatLine(const LogRecord& record) const {
  const std::string_view levelName = printedName(record.level);
  std::string line;
  // 23 characters of date, then " [" and "] > " around the level name.
  line.reserve(23 + 2 + 4 + levelName.size() + record.text.size());
  state_->formatter.appendTimestamp(line, record.date);
  line += " [";
  line += levelName;
  line += "] > ";
  line += record.text;
  return line;
}

const LogDateFormatter& LogWriter::dateFormatter() const noexcept { return state_->formatter; }

}  // namespace tovra
