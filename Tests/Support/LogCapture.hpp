#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra::testing {

// One record as a destination saw it: level and "[Tag] message".
struct CapturedLine {
  LogLevel level;
  std::string text;
};

// Collects every record that reaches a logger (the shared one by default) while it lives.
class LogCapture {
 public:
  explicit LogCapture(TovraLogger& logger = TovraLogger::shared());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Records whose text is exactly "[" + tag + "] " + message at the level.
  std::size_t count(LogLevel level, TovraProcess process, std::string_view message) const;
  // Records whose text contains the fragment, at any level.
  std::size_t countContaining(std::string_view fragment) const;
  // Waits until a record's text contains the fragment; false on time-out.
  bool waitFor(std::string_view fragment, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  class Sink;
  TovraLogger& logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tovra::testing
