#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovra {

// The parsed root command: the folder of the log file, when given.
struct ParsedCommandLine {
  std::optional<std::string> logPath;
};

// -h or --help was given: print helpText() and end with status 0.
struct HelpRequest {};

// Anything else wrong: print usageErrorText(description) on standard error and end with status 64.
struct CommandLineError {
  std::string description;
};

using CommandLineParseResult = std::variant<ParsedCommandLine, HelpRequest, CommandLineError>;

// Our own parser for the one root command. It is a pure function of the arguments (without the
// program name) so that it can be tested and fuzzed; printing and exiting happen in the entry.
class CommandLineParser {
 public:
  struct Constants {
    static constexpr std::string_view commandName = "tovra-mac-utility";
    static constexpr std::string_view logPathOption = "--log-path";
    static constexpr std::string_view logPathValueName = "log-path";
    static constexpr std::string_view logPathHelp = "Path to the log files.";
    static constexpr std::string_view shortHelpOption = "-h";
    static constexpr std::string_view longHelpOption = "--help";
    static constexpr std::string_view helpHelp = "Show help information.";
    // Everything after this argument is positional.
    static constexpr std::string_view terminator = "--";
    // Help texts start at this column (zero-based), the 27th character of their line.
    static constexpr std::size_t helpColumn = 26;
    static constexpr int helpExitStatus = 0;
    static constexpr int usageExitStatus = 64;  // EX_USAGE
  };

  static CommandLineParseResult parse(std::span<const std::string> arguments);

  // "tovra-mac-utility [--log-path <log-path>]"
  static std::string synopsis();
  // The whole help screen, ending in an empty line.
  static std::string helpText();
  // The three lines of a usage error.
  static std::string usageErrorText(std::string_view description);
};

}  // namespace tovra
