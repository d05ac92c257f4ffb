#include "CommandLine/CommandLineParser.hpp"

namespace tovra {

namespace {

using C = CommandLineParser::Constants;

std::string logPathLabel() {
  return std::string(C::logPathOption) + " <" + std::string(C::logPathValueName) + ">";
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool isHelpOption(std::string_view argument) {
  return argument == C::shortHelpOption || argument == C::longHelpOption;
}

// Like the usual parsers, an argument that looks like an option is never taken as a value; a lone
// "-" is a value (it commonly names standard input).
bool looksLikeOption(std::string_view argument) { return argument.size() > 1 && argument.front() == '-'; }

// "  <label>", padded with blanks to the help column (at least two blanks after a long label).
std::string helpLine(std::string_view label, std::string_view help) {
  std::string line = "  " + std::string(label);
  const std::size_t width = line.size() + 2 > C::helpColumn ? line.size() + 2 : C::helpColumn;
  line.resize(width, ' ');
  line += help;
  line += '\n';
  return line;
}

}  // namespace

CommandLineParseResult CommandLineParser::parse(std::span<const std::string> arguments) {
  // Help wins over every other problem, as long as it is an option and not a positional value.
  for (const auto& argument : arguments) {
    if (argument == C::terminator) break;
    if (isHelpOption(argument)) return HelpRequest{};
  }

  ParsedCommandLine parsed;
  bool positionalOnly = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (positionalOnly || !looksLikeOption(argument)) {
      return CommandLineError{"Unexpected argument " + quoted(argument)};
    }
    if (argument == C::terminator) {
      positionalOnly = true;
      continue;
    }
    if (argument == C::logPathOption) {
      if (i + 1 >= arguments.size() || looksLikeOption(arguments[i + 1])) {
        return CommandLineError{"Missing value for " + quoted(logPathLabel())};
      }
      // A repeated option keeps its last value.
      parsed.logPath = arguments[++i];
      continue;
    }
    if (const auto equals = argument.find('='); equals != std::string_view::npos && argument.starts_with("--")) {
      const std::string_view name = argument.substr(0, equals);
      const std::string_view value = argument.substr(equals + 1);
      if (name == C::logPathOption) {
        parsed.logPath = std::string(value);
        continue;
      }
      if (name == C::longHelpOption) {
        return CommandLineError{"Unexpected value " + quoted(value) + " for " + quoted(name)};
      }
    }
    return CommandLineError{"Unknown option " + quoted(argument)};
  }
  return parsed;
}

std::string CommandLineParser::synopsis() {
  return std::string(C::commandName) + " [" + logPathLabel() + "]";
}

std::string CommandLineParser::helpText() {
  const std::string helpLabel = std::string(C::shortHelpOption) + ", " + std::string(C::longHelpOption);
  return "USAGE: " + synopsis() + "\n\nOPTIONS:\n" + helpLine(logPathLabel(), C::logPathHelp) +
         helpLine(helpLabel, C::helpHelp) + "\n";
}

std::string CommandLineParser::usageErrorText(std::string_view description) {
  return "Error: " + std::string(description) + "\nUsage: " + synopsis() + "\n  See '" +
         std::string(C::commandName) + " " + std::string(C::longHelpOption) + "' for more information.\n";
}

}  // namespace tovra
