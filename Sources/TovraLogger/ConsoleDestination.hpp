#pragma once

#include <string>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

// Prints each line with its line end on the console descriptor (standard output in the product).
// Lines go out with one write(2) each and no lock, so lines of several threads, and of other
// processes sharing the descriptor, never mix.
class ConsoleDestination final : public LogDestination {
 public:
  explicit ConsoleDestination(int fd);

  const std::string& identifier() const override;
  LogLevel minimumLevel() const override;
  void write(const LogRecord& record, std::string_view line) override;

 private:
  int fd_;
  std::string identifier_;
};

}  // namespace tovra
