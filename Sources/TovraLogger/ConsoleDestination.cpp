#include "TovraLogger/ConsoleDestination.hpp"

#include "TovraLogger/DescriptorWriting.hpp"

namespace tovra {

ConsoleDestination::ConsoleDestination(int fd) : fd_(fd) {}

const std::string& ConsoleDestination::identifier() const { return identifier_; }

LogLevel ConsoleDestination::minimumLevel() const { return LogLevel::debug; }

void ConsoleDestination::write(const LogRecord&, std::string_view line) {
  // One buffer per thread: the line and its end must leave in a single write, and building it
  // should not cost an allocation per record.
  thread_local std::string buffer;
  buffer.assign(line);
  buffer += '\n';
  writeWhole(fd_, buffer);
}

}  // namespace tovra
