/*
 * Drives the handler from the input, on the thread that calls run(). Each line is parsed, its
 * command word picks one handler call, and the next line is read only after that call returns, so
 * a slow call holds up the commands behind it.
 */
#include "CommandLine/CommandLoop.hpp"

#include <utility>

#include "TovraLogger/TovraLogger.hpp"

namespace tovra {

CommandLoop::CommandLoop(int fd, CommandHandler& handler, Options options)
    : reader_(fd, options.maximumLineLength), handler_(handler), options_(std::move(options)) {}

CommandLoop::CommandLoop(int fd, CommandHandler& handler) : CommandLoop(fd, handler, Options{}) {}

void CommandLoop::run() {
  while (auto line = reader_.nextLine()) {
    // Reached only when the exit routine returns; lines still waiting in the reader then stay
    // unhandled.
    if (handleLine(*line) == Outcome::exit) return;
  }
}

CommandLoop::Outcome CommandLoop::handleLine(std::string_view line) {
  const auto command = parseCommand(line);
  if (!command) return Outcome::ignored;
  switch (command->word) {
    case CommandWord::start:
      start(startArguments(command->arguments));
      break;
    case CommandWord::stop:
      handler_.stopCapture();
      break;
    case CommandWord::getDevices:
      handler_.sendDeviceList();
      break;
    case CommandWord::status:
      handler_.sendStatus();
      break;
    case CommandWord::exit:
      options_.exit(Constants::exitStatus);
      return Outcome::exit;
  }
  return Outcome::handled;
}

void CommandLoop::start(const StartArguments& arguments) {
  auto kind = SystemAudioCaptureKind::screenCaptureKit;
  // An absent mode compares unequal, so a bare "start" needs no check of its own; it and unknown
  // modes get screen capture without a warning.
  if (arguments.mode == Constants::coreAudioTapMode) {
    if (options_.coreAudioTapAvailable) {
      kind = SystemAudioCaptureKind::coreAudioTap;
    } else {
      TovraLogger::shared().log(Constants::coreAudioTapUnavailableMessage, LogLevel::warning,
                                TovraProcess::systemAudioCapture);
    }
  }
  handler_.startCapture(kind, arguments.deviceId);
}

}  // namespace tovra
