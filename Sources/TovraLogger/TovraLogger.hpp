#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TovraLogger/LogDateFormatter.hpp"
#include "TovraLogger/LogLevel.hpp"
#include "TovraLogger/TovraLog.hpp"

namespace tovra {

// One accepted record, shared by every destination it reaches.
struct LogRecord {
  LogLevel level;
  std::chrono::system_clock::time_point date;
  std::string_view text;  // "[" + tag + "] " + message
};

// A place that lines go to. write() runs on the logging thread, possibly on many threads at once:
// a destination keeps each of its lines whole itself.
class LogDestination {
 public:
  virtual ~LogDestination() = default;
  virtual const std::string& identifier() const = 0;
  virtual LogLevel minimumLevel() const = 0;
  // line: "yyyy-MM-dd HH:mm:ss.SSS [Level] > " + record.text, without a line end.
  virtual void write(const LogRecord& record, std::string_view line) = 0;
};

// Dispatches each record to its destinations, in the order they were added. Adding and removing
// destinations is safe while other threads log.
class LogWriter {
 public:
  struct Constants {
    // How the writer names itself in the header lines of a log file.
    static constexpr std::string_view name = "TovraLogWriter";
    static constexpr std::string_view version = "1.0.0";
    // The level a file's header line names for the writer; the writer itself filters nothing, its
    // destinations' minimum levels do.
    static constexpr LogLevel level = LogLevel::debug;
  };

  LogWriter();
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void addDestination(std::shared_ptr<LogDestination> destination);
  // Removes the destination with this identifier; false when there is none.
  bool removeDestination(std::string_view identifier);
  void dispatch(LogLevel level, std::string_view text);
  // Like dispatch(), but leaves out origin: a destination's own notices must not come back to it.
  void dispatchExcept(const LogDestination* origin, LogLevel level, std::string_view text);

  // The line layout, dated with the writer's formatter (one per writer, so one per process).
  std::string formatLine(const LogRecord& record) const;
  const LogDateFormatter& dateFormatter() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class ConsoleDestination;

// The process-wide logger. shared() is created on first use and never destroyed.
class TovraLogger {
 public:
  struct Constants {
    // Records below this level are dropped before they reach the writer.
    static constexpr LogLevel minimumLevel = LogLevel::info;
  };

  static TovraLogger& shared();

  // A logger of its own, for tests; its console destination writes to consoleFd.
  explicit TovraLogger(int consoleFd = STDOUT_FILENO);
  // As above, with the size at which the log file is rotated (tests use small ones).
  TovraLogger(int consoleFd, std::uint64_t maximumFileSize);
  ~TovraLogger();
  TovraLogger(const TovraLogger&) = delete;
  TovraLogger& operator=(const TovraLogger&) = delete;

  void log(std::string_view message, LogLevel type, TovraProcess process);
  // Installs (or replaces) the rotating file destination "mac_exe.log" in the folder; none means
  // the user's documents folder.
  void setLogPath(const std::optional<std::string>& path);

  LogWriter& logWriter() noexcept { return *logWriter_; }

 private:
  std::unique_ptr<LogWriter> logWriter_;
  int consoleFd_;
  std::shared_ptr<ConsoleDestination> console_;
  std::uint64_t maximumFileSize_;
};

}  // namespace tovra
