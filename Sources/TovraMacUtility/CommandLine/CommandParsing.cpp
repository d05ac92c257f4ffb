/*
 * Turns one line into a command in stages. The first word is matched against a fixed table; only a
 * start line is then split into words, rejoined into arguments and sorted into mode and device id.
 * The functions share no mutable state, and the resulting Command owns copies of its arguments, so
 * it may outlive the line.
 */
#include "CommandLine/CommandParsing.hpp"

#include <array>
#include <utility>

namespace tovra {

namespace {
using C = CommandWords::Constants;
}

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = line.find(C::separator, begin);
    if (end == std::string_view::npos) {
      words.push_back(line.substr(begin));
      return words;
    }
    words.push_back(line.substr(begin, end - begin));
    // After a trailing blank this equals the line's length; substr() accepts that and yields the
    // final empty word.
    begin = end + 1;
  }
}

std::optional<CommandWord> commandWord(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, CommandWord>, 5> table{{
      {C::start, CommandWord::start},
      {C::stop, CommandWord::stop},
      {C::getDevices, CommandWord::getDevices},
      {C::status, CommandWord::status},
      {C::exit, CommandWord::exit},
  }};
  for (const auto& [text, command] : table) {
    if (word == text) return command;
  }
  return std::nullopt;
}

std::vector<std::string> parseArguments(std::span<const std::string_view> words) {
  std::vector<std::string> arguments;
  if (words.size() < 2) return arguments;
  // The argument being built while its words end in the joiner.
  std::optional<std::string> pending;
  for (std::string_view word : words.subspan(1)) {
    const bool joinsNext = !word.empty() && word.back() == C::joiner;
    if (joinsNext) word.remove_suffix(1);
    if (pending) {
      *pending += C::separator;
      *pending += word;
    } else {
      pending = std::string(word);
    }
    if (!joinsNext) {
      arguments.push_back(std::move(*pending));
      pending.reset();
    }
  }
  // The last word ended in a joiner with nothing after it: "start ca\" still gives "ca".
  if (pending) arguments.push_back(std::move(*pending));
  return arguments;
}

StartArguments startArguments(std::span<const std::string> arguments) {
  StartArguments result;
  // Empty words count too: "start" and "ca" with two blanks between them give an empty mode and
  // the device id "ca".
  if (!arguments.empty()) result.mode = arguments.front();
  if (arguments.size() >= 2) {
    std::string deviceId = arguments[1];
    for (const auto& argument : arguments.subspan(2)) {
      deviceId += C::separator;
      deviceId += argument;
    }
    result.deviceId = std::move(deviceId);
  }
  return result;
}

std::optional<Command> parseCommand(std::string_view line) {
  // Match the first word before splitting the whole line, so that an ignored line of megabytes
  // costs no word list.
  const auto word = commandWord(line.substr(0, line.find(C::separator)));
  if (!word) return std::nullopt;
  // Only "start" reads its arguments; the others ignore whatever follows the command word.
  if (*word != CommandWord::start) return Command{*word, {}};
  const auto words = splitWords(line);
  return Command{*word, parseArguments(words)};
}

}  // namespace tovra
