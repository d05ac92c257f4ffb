#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

class ConsoleDestination;

// Appends lines to "mac_exe.log" and rotates it by size: once the characters written reach the
// maximum, the file becomes "mac_exe_yyyy-MM-dd_HHmmss.log" beside it, marked with two extended
// attributes, a new file is begun and only the newest marked archive stays.
//
// Lines are written synchronously on the logging thread. One mutex keeps the file's lines whole, in
// order, and consistent with the running size and rotation; it is held only for the write and, when
// due, the rotation. Notices for the other destinations (open failures, the "log to" line) are sent
// after it is released, so no other destination ever runs under it.
class RotatingFileDestination final : public LogDestination {
 public:
  struct Constants {
    static constexpr std::string_view identifier = "mac_exe.log";
    static constexpr std::string_view fileName = "mac_exe.log";
    static constexpr std::uint64_t maximumSize = 1'048'576;
    static constexpr std::size_t archivesKept = 1;
    static constexpr std::string_view appendMarker = "-- ** ** ** --";
    // Linux keeps unprivileged extended attributes in the "user." namespace.
    static constexpr const char* identifierAttribute = "user.tovra.log.identifier";
    static constexpr const char* archivedAttribute = "user.tovra.log.archived";
    static constexpr mode_t fileMode = 0644;
  };

  struct Settings {
    std::string filePath;             // absolute path of the log file
    int consoleFd = STDOUT_FILENO;    // where the rotation notice is printed...
    // ...through this console, when given, so that a console nobody reads cannot hold the writer.
    std::shared_ptr<ConsoleDestination> console;
    std::uint64_t maximumSize = Constants::maximumSize;
    // The clock that names archives and stamps them.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  };

  // owner must outlive the destination; its other destinations receive this one's notices.
  RotatingFileDestination(Settings settings, LogWriter& owner);
  ~RotatingFileDestination() override;
  RotatingFileDestination(const RotatingFileDestination&) = delete;
  RotatingFileDestination& operator=(const RotatingFileDestination&) = delete;

  // Rotates a file that has already reached the maximum, then opens the file and writes its header
  // lines. Call once, before adding the destination to its owner.
  void open();

  const std::string& identifier() const override;
  LogLevel minimumLevel() const override;
  void write(const LogRecord& record, std::string_view line) override;

  const std::string& filePath() const noexcept { return settings_.filePath; }

 private:
  // Something to say once the mutex is released: to the owner's other destinations, or to the
  // console alone.
  struct Notice {
    enum class Target { otherDestinations, console } target;
    LogLevel level;
    std::string text;
  };
  using Notices = std::vector<Notice>;

  void openFileLocked(Notices& notices);
  void rotateLocked(Notices& notices);
  void removeOldArchivesLocked(Notices& notices);
  void writeLineLocked(std::string_view line);
  std::string ownLine(std::string_view text) const;
  void deliver(const Notices& notices);

  Settings settings_;
  LogWriter& owner_;
  std::string identifier_;
  std::string folder_;
  std::string baseName_;
  std::string extension_;

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t runningSize_ = 0;
  std::string buffer_;
};

}  // namespace tovra
