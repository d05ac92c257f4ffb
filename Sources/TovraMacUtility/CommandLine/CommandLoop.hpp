#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "CommandLine/CommandHandler.hpp"
#include "CommandLine/CommandParsing.hpp"
#include "CommandLine/LineReader.hpp"
#include "CommandLine/ProcessExit.hpp"

namespace tovra {

// Reads command lines from a descriptor and hands each command to the handler, strictly one line
// after the other. Ignored lines leave no trace.
class CommandLoop {
 public:
  struct Constants {
    static constexpr std::string_view coreAudioTapMode = "ca";
    static constexpr int exitStatus = 0;
    static constexpr std::string_view coreAudioTapUnavailableMessage =
        "CoreAudio TapCapture is available only on macOS 14.2 or later. Falling back to ScreenCaptureKit.";
  };

  struct Options {
    // Whether the system offers the Core Audio process tap; when not, "ca" falls back.
    bool coreAudioTapAvailable = true;
    std::size_t maximumLineLength = LineReader::Constants::maximumLineLength;
    // Ends the process for "exit". Tests pass one that returns; the loop then stops reading.
    std::function<void(int)> exit = [](int status) { tovra::exitProcess(status); };
  };

  // What handleLine() did with a line.
  enum class Outcome { ignored, handled, exit };

  CommandLoop(int fd, CommandHandler& handler, Options options);
  CommandLoop(int fd, CommandHandler& handler);

  // Handles lines until the end of input, or until "exit" when the exit routine returns.
  void run();

  // Handles one line without its line end.
  Outcome handleLine(std::string_view line);

 private:
  void start(const StartArguments& arguments);

  LineReader reader_;
  CommandHandler& handler_;
  Options options_;
};

}  // namespace tovra
