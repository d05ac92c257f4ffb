#include "CommandLine/TovraMacUtility.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "CommandLine/CommandLineParser.hpp"
#include "CommandLine/CommandLoop.hpp"
#include "CommandLine/ErrorReportingSetup.hpp"
#include "CommandLine/ExecutableCommandHandler.hpp"
#include "CommandLine/ProcessExit.hpp"
#include "Executable/Executable.hpp"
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
std::shared_ptr<platform::AudioPlatform> chooseAudioPlatform() {
  using Constants = platform::AudioPlatform::Constants;
  const std::string variable(Constants::backendEnvironmentVariable);
  const char* requested = std::getenv(variable.c_str());
  if (requested == nullptr || *requested == '\0') return platform::makeAudioPlatform();
  if (auto backend = platform::makeAudioPlatform(requested)) return backend;
  TovraLogger::shared().log("Unknown audio backend \"" + std::string(requested) + "\" in " + variable + ", using \"" +
                                std::string(Constants::defaultBackend) + "\"",
                            LogLevel::warning, TovraProcess::executable);
  return platform::makeAudioPlatform();
}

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
  auto& executable = Executable::instance();

  setupSentry();

  ExecutableCommandHandler handler(executable);

  // "start ca" falls back to the screen-capture source where the system offers no process tap.
  CommandLoop::Options options;
  options.coreAudioTapAvailable = executable.processTapAvailable();
  CommandLoop loop(STDIN_FILENO, handler, std::move(options));
  loop.run();
  // The end of input ends only the reading: capture and the pipes go on until a signal.
  waitForever();
}

void TovraMacUtility::setupSentry() const { startErrorReporting(TOVRA_SENTRY_DSN); }

}  // namespace tovra
