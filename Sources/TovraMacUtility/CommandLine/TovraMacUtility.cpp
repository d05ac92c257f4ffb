#include "CommandLine/TovraMacUtility.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "CommandLine/CommandLineParser.hpp"
#include "CommandLine/CommandLoop.hpp"
#include "CommandLine/ErrorReportingSetup.hpp"
#include "CommandLine/ExecutableCommandHandler.hpp"
#include "CommandLine/ProcessExit.hpp"
#include "Executable/Executable.hpp"
#include "Platform/Audio/AudioBackendRegistry.hpp"
#include "Platform/Audio/AudioPlatform.hpp"
#include "TovraLogger/TovraLogger.hpp"

// The data source name is a setting of the build; empty disables reporting.
#ifndef TOVRA_SENTRY_DSN
#define TOVRA_SENTRY_DSN ""
#endif

namespace tovra {

namespace {

[[noreturn]] void printAndExit(std::FILE* stream, const std::string& text, int status) {
  std::fputs(text.c_str(), stream);
  exitProcess(status);
}

void logLine(std::string_view prefix, std::string_view value) {
  TovraLogger::shared().log(std::string(prefix) + std::string(value), LogLevel::info, TovraProcess::executable);
}

// The simulated system unless the environment names another backend; a name no backend has is
// said in the log and falls back to the default, so a typo never leaves the utility without audio.
void logBackendLine(const std::string& message, LogLevel level) {
  TovraLogger::shared().log(message, level, TovraProcess::executable);
}

// The backend of this run: the one TOVRA_AUDIO_BACKEND names, else the sound server when one
// answers in time, else the simulated system. Says at info which one it uses.
std::shared_ptr<platform::AudioPlatform> chooseAudioPlatform() {
  using Constants = platform::AudioPlatform::Constants;
  platform::AudioBackendRegistry::shared().setInfoLog(
      [](std::string_view message) { logBackendLine(std::string(message), LogLevel::info); });
  const auto chosen = [](std::shared_ptr<platform::AudioPlatform> audioPlatform) {
    if (audioPlatform) logBackendLine("Using the \"" + std::string(audioPlatform->name()) + "\" audio backend", LogLevel::info);
    return audioPlatform;
  };
  const std::string variable(Constants::backendEnvironmentVariable);
  const char* requested = std::getenv(variable.c_str());
  if (requested == nullptr || *requested == '\0') {
    for (const auto name : Constants::preferredBackends) {
      if (auto audioPlatform = platform::makeAudioPlatform(name)) return chosen(std::move(audioPlatform));
    }
    return chosen(platform::makeAudioPlatform(Constants::defaultBackend));
  }
  if (auto audioPlatform = platform::makeAudioPlatform(requested)) return chosen(std::move(audioPlatform));
  const auto known = platform::availableAudioBackends();
  const bool isKnown = std::find(known.begin(), known.end(), requested) != known.end();
  logBackendLine((isKnown ? "Audio backend \"" : "Unknown audio backend \"") + std::string(requested) + "\" in " +
                     variable + (isKnown ? " cannot start here" : "") + ", using \"" +
                     std::string(Constants::defaultBackend) + "\"",
                 LogLevel::warning);
  return chosen(platform::makeAudioPlatform(Constants::defaultBackend));
}

// The executable, or none when its creation failed: a thread or memory that could not be had at
// start must not end the process, so the failure is logged and the creation tried again later.
Executable* createExecutable() noexcept {
  try {
    return &Executable::instance();
  } catch (const std::exception& failure) {
    try {
      TovraLogger::shared().log(std::string(TovraMacUtility::Constants::creationFailedPrefix) + failure.what(),
                                LogLevel::error, TovraProcess::executable);
    } catch (...) {
    }
  }
  return nullptr;
}

// Hands the commands to the executable. Until one exists, each command first tries to create it
// again and is skipped while that fails; "exit" is the loop's own and always works.
class RetryingCommandHandler final : public CommandHandler {
 public:
  explicit RetryingCommandHandler(Executable* executable) {
    if (executable != nullptr) handler_.emplace(*executable);
  }

  void startCapture(SystemAudioCaptureKind kind, const std::optional<std::string>& deviceId) override {
    if (auto* handler = ready()) handler->startCapture(kind, deviceId);
  }
  void stopCapture() override {
    if (auto* handler = ready()) handler->stopCapture();
  }
  void sendDeviceList() override {
    if (auto* handler = ready()) handler->sendDeviceList();
  }
  void sendStatus() override {
    if (auto* handler = ready()) handler->sendStatus();
  }

 private:
  ExecutableCommandHandler* ready() {
    if (!handler_) {
      if (auto* executable = createExecutable()) handler_.emplace(*executable);
    }
    return handler_ ? &*handler_ : nullptr;
  }

  std::optional<ExecutableCommandHandler> handler_;
};

}  // namespace

void TovraMacUtility::main(std::span<const std::string> arguments) {
  using Parser = CommandLineParser;
  const auto result = Parser::parse(arguments);
  if (std::holds_alternative<HelpRequest>(result)) {
    printAndExit(stdout, Parser::helpText(), Parser::Constants::helpExitStatus);
  }
  if (const auto* error = std::get_if<CommandLineError>(&result)) {
    printAndExit(stderr, Parser::usageErrorText(error->description), Parser::Constants::usageExitStatus);
  }
  try {
    TovraMacUtility{std::get<ParsedCommandLine>(result).logPath}.run();
  } catch (const std::exception& failure) {
    printAndExit(stderr, "Error: " + std::string(failure.what()) + "\n", Constants::failureExitStatus);
  } catch (...) {
    printAndExit(stderr, "Error: unknown failure\n", Constants::failureExitStatus);
  }
}

void TovraMacUtility::run() const {
  TovraLogger::shared().setLogPath(logPath);
  logLine(Constants::versionPrefix, Constants::version);
  logLine(Constants::buildDatePrefix, Constants::buildDate);

  Executable::Configuration configuration;
  configuration.audioPlatform = chooseAudioPlatform();
  Executable::configureInstance(std::move(configuration));
  // The error-reporting client starts only after the executable exists: the reports of a failed
  // pipe set-up reach the log and the state record only.
  Executable* executable = createExecutable();

  setupSentry();

  RetryingCommandHandler handler(executable);

  // "start ca" falls back to the screen-capture source where the system offers no process tap.
  CommandLoop::Options options;
  // Without an executable yet (its creation is tried again by each command) the tap counts as there.
  options.coreAudioTapAvailable = executable == nullptr || executable->processTapAvailable();
  CommandLoop loop(STDIN_FILENO, handler, std::move(options));
  loop.run();
  // The end of input ends only the reading: capture and the pipes go on until a signal.
  waitForever();
}

void TovraMacUtility::setupSentry() const { startErrorReporting(TOVRA_SENTRY_DSN); }

}  // namespace tovra
