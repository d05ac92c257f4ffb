#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

// Prints each line with its line end on the console descriptor (standard output in the product).
// A line goes out with one write(2) where the descriptor takes it, so lines of several threads, and
// of other processes sharing the descriptor, never mix.
//
// A console that nobody reads must not hold the logging threads (the command loop, the capture
// queues): writes never block, a line that cannot be written within a few milliseconds is dropped,
// and while the console stays full every further line is dropped at once. Dropped lines are counted,
// and the count is printed once the console takes lines again.
class ConsoleDestination final : public LogDestination {
 public:
  struct Constants {
    // How long one line may wait for room before it is dropped.
    static constexpr std::chrono::milliseconds fullConsoleWait{5};
    static constexpr std::string_view droppedPrefix = "TovraLogWriter dropped ";
    static constexpr std::string_view droppedSuffix = " lines that the console did not take";
  };

  explicit ConsoleDestination(int fd);
  ~ConsoleDestination() override;
  ConsoleDestination(const ConsoleDestination&) = delete;
  ConsoleDestination& operator=(const ConsoleDestination&) = delete;

  const std::string& identifier() const override;
  LogLevel minimumLevel() const override;
  void write(const LogRecord& record, std::string_view line) override;

  // Prints one line in the layout of the log (without its line end), with the same care; for the
  // notices of other destinations that go to the console alone.
  void writeLine(std::string_view line);

 private:
  enum class Kind { file, pipe, socket, other };
  // False when the bytes could not all be written in time.
  bool writeBounded(std::string_view bytes);
  ssize_t writeOnce(std::string_view bytes) const;

  int fd_;
  int ownFd_ = -1;  // a non-blocking description of our own on the same pipe
  Kind kind_ = Kind::other;
  std::string identifier_;

  std::mutex mutex_;  // orders the lines and the dropped count
  bool stalled_ = false;
  std::uint64_t dropped_ = 0;
  std::string buffer_;
};

}  // namespace tovra
