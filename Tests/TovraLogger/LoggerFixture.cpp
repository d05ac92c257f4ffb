/*
 * Opens a fresh console file for each test, closes it afterwards, and builds the header lines a
 * logger in this process is expected to write.
 */
#include "LoggerFixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::testing {

// The path is declared before the descriptor, so it is ready when open() uses it.
LoggerFixture::LoggerFixture()
    : consolePath_(consoleFolder / "console.txt"),
      consoleFd_(::open(consolePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}

LoggerFixture::~LoggerFixture() { ::close(consoleFd_); }

std::vector<std::string> LoggerFixture::headerRests(const std::string& mode, const std::string& file) {
  return {
      "[Info] > " + std::string(program_invocation_short_name) + " PID: " + std::to_string(::getpid()),
      "[Info] > TovraLogWriter Version: 1.0.0 - Level: Debug",
      "[Info] > TovraLogWriter " + mode + " log to: file://" + file,
  };
}

}  // namespace tovra::testing
