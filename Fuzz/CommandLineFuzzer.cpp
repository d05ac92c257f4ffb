// Feeds arbitrary bytes through everything that reads outside input in the command line: the line
// reader, the word splitter, parseArguments, the command dispatch, and the command-line parser
// (the input split at NUL bytes into arguments). Invariants that must hold for every input trap.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CommandLine/CommandHandler.hpp"
#include "CommandLine/CommandLineParser.hpp"
#include "CommandLine/CommandLoop.hpp"
#include "CommandLine/CommandParsing.hpp"
#include "CommandLine/LineReader.hpp"

namespace {

using namespace tovra;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

class CountingHandler final : public CommandHandler {
 public:
  void startCapture(SystemAudioCaptureKind, const std::optional<std::string>&) override { ++calls; }
  void stopCapture() override { ++calls; }
  void sendDeviceList() override { ++calls; }
  void sendStatus() override { ++calls; }
  std::size_t calls = 0;
};

// Every word after the first appears once, in order, with one final backslash removed, and the
// blanks between words survive: joining the arguments gives back that text.
void checkArguments(std::span<const std::string_view> words, const std::vector<std::string>& arguments) {
  if (words.size() < 2) {
    check(arguments.empty());
    return;
  }
  std::string expected;
  std::size_t joinedWords = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!word.empty() && word.back() == '\\') {
      word.remove_suffix(1);
      if (i + 1 < words.size()) ++joinedWords;
    }
    if (i > 1) expected += ' ';
    expected += word;
  }
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += arguments[i];
  }
  check(joined == expected);
  check(arguments.size() == words.size() - 1 - joinedWords);
}

void fuzzLines(const std::string_view data, std::size_t maximumLineLength) {
  const int fd = ::memfd_create("command-line-fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  for (std::string_view rest = data; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::lseek(fd, 0, SEEK_SET);

  CountingHandler handler;
  CommandLoop::Options options;
  options.exit = [](int status) { check(status == 0); };
  options.coreAudioTapAvailable = data.size() % 2 == 0;
  CommandLoop loop(-1, handler, std::move(options));

  LineReader reader(fd, maximumLineLength);
  std::size_t total = 0;
  while (auto line = reader.nextLine()) {
    check(line->size() <= maximumLineLength);
    check(line->find('\n') == std::string::npos);
    total += line->size();
    const auto words = splitWords(*line);
    checkArguments(words, parseArguments(words));
    const auto before = handler.calls;
    const auto outcome = loop.handleLine(*line);
    const bool isCommand = commandWord(words.front()).has_value();
    check(isCommand == (outcome != CommandLoop::Outcome::ignored));
    check(handler.calls == before + (outcome == CommandLoop::Outcome::handled ? 1u : 0u));
  }
  check(total <= data.size());
  ::close(fd);
}

void fuzzCommandLine(std::string_view data) {
  std::vector<std::string> arguments;
  for (std::size_t begin = 0; begin <= data.size();) {
    const std::size_t end = std::min(data.find('\0', begin), data.size());
    arguments.emplace_back(data.substr(begin, end - begin));
    begin = end + 1;
  }
  const auto result = CommandLineParser::parse(arguments);
  if (const auto* error = std::get_if<CommandLineError>(&result)) {
    const auto text = CommandLineParser::usageErrorText(error->description);
    check(text.starts_with("Error: "));
  }
  if (const auto* parsed = std::get_if<ParsedCommandLine>(&result); parsed && parsed->logPath) {
    // The value is handed on unchanged: it is one of the arguments or the rest of one.
    bool found = false;
    for (const auto& argument : arguments) found = found || argument.ends_with(*parsed->logPath);
    check(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  fuzzLines(data, LineReader::Constants::maximumLineLength);
  fuzzLines(data, 16);
  fuzzCommandLine(data);
  return 0;
}
