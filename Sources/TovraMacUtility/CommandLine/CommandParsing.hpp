#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

// The command words, in the order in which they are matched.
enum class CommandWord { start, stop, getDevices, status, exit };

// The arguments of a "start" line.
struct StartArguments {
  std::optional<std::string> mode;
  std::optional<std::string> deviceId;

  bool operator==(const StartArguments&) const = default;
};

// One matched command line.
struct Command {
  CommandWord word;
  std::vector<std::string> arguments;
};

struct CommandWords {
  struct Constants {
    static constexpr std::string_view start = "start";
    static constexpr std::string_view stop = "stop";
    static constexpr std::string_view getDevices = "getDevices";
    static constexpr std::string_view status = "status";
    static constexpr std::string_view exit = "exit";
    static constexpr char separator = ' ';
    static constexpr char joiner = '\\';
  };
};

// The words of a line, split at every blank (U+0020) only; empty words are kept, so an empty line
// is one empty word. The views point into the line.
std::vector<std::string_view> splitWords(std::string_view line);

// Exact, case-sensitive match of a command word.
std::optional<CommandWord> commandWord(std::string_view word);

// The argument texts of a line's words (command word first): a word ending in a backslash loses
// that one backslash and is joined to the next word with a blank.
std::vector<std::string> parseArguments(std::span<const std::string_view> words);

// The mode is the first argument; the device id the second and all further ones, joined by blanks.
StartArguments startArguments(std::span<const std::string> arguments);

// The command of a line without its line end, or none when the line is to be ignored.
std::optional<Command> parseCommand(std::string_view line);

}  // namespace tovra
