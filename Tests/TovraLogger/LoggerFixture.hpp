#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogFiles.hpp"
#include "TemporaryFolder.hpp"

namespace tovra::testing {

// A log folder and a console file per test: a logger built on consoleFd() prints into the file,
// so a test sees standard output exactly.
class LoggerFixture : public ::testing::Test {
 protected:
  LoggerFixture();
  ~LoggerFixture() override;

  int consoleFd() const noexcept { return consoleFd_; }
  std::vector<std::string> consoleLines() const { return readLines(consolePath_); }
  std::string logFile() const { return logFolder / "mac_exe.log"; }

  // "<process name> PID: <pid>", "TovraLogWriter Version: ..." and the "log to" line, as rests.
  static std::vector<std::string> headerRests(const std::string& mode, const std::string& file);

  TemporaryFolder logFolder;
  TemporaryFolder consoleFolder;

 private:
  std::string consolePath_;
  int consoleFd_;
};

}  // namespace tovra::testing
