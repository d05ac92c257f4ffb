#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovra {

// The root command of the utility: its one option, and what the process does once it has parsed.
struct TovraMacUtility {
  struct Constants {
    static constexpr std::string_view version = "1.1.4";
    static constexpr std::string_view buildDate = "2025-05-09";
    static constexpr std::string_view versionPrefix = "Version: ";
    static constexpr std::string_view buildDatePrefix = "Build date: ";
    // Logged, followed by the failure's description, when the executable cannot be created.
    static constexpr std::string_view creationFailedPrefix = "Failed to create the executable: ";
    // Status of a failure that left run(); a usage error has its own.
    static constexpr int failureExitStatus = 1;
  };

  // The folder of the log file; none lets the logger pick its default.
  std::optional<std::string> logPath;

  // The parser's entry: parses the arguments (without the program name) and runs the command.
  // Help and usage errors are printed and end the process with their status; so does a failure
  // that leaves run().
  [[noreturn]] static void main(std::span<const std::string> arguments);

  // Sets up the logger, logs the version lines, starts error reporting and reads commands from
  // standard input. Never returns: "exit" or a signal ends the process; at the end of input the
  // thread waits for good.
  [[noreturn]] void run() const;

 private:
  void setupSentry() const;
};

}  // namespace tovra
