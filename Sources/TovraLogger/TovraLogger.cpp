#include "TovraLogger/TovraLogger.hpp"

#include "TovraLogger/ConsoleDestination.hpp"
#include "TovraLogger/FilePaths.hpp"
#include "TovraLogger/RotatingFileDestination.hpp"
#include "TovraLogger/UserDirectories.hpp"

namespace tovra {

TovraLogger& TovraLogger::shared() {
  // Never destroyed: threads that still log while the process exits must not meet a dead logger.
  static TovraLogger* const instance = new TovraLogger();
  return *instance;
}

TovraLogger::TovraLogger(int consoleFd) : TovraLogger(consoleFd, RotatingFileDestination::Constants::maximumSize) {}

TovraLogger::TovraLogger(int consoleFd, std::uint64_t maximumFileSize)
    : logWriter_(std::make_unique<LogWriter>()), consoleFd_(consoleFd), maximumFileSize_(maximumFileSize) {
  console_ = std::make_shared<ConsoleDestination>(consoleFd_);
  logWriter_->addDestination(console_);
}

TovraLogger::~TovraLogger() = default;

void TovraLogger::log(std::string_view message, LogLevel type, TovraProcess process) {
  if (type < Constants::minimumLevel) return;
  const std::string_view tag = text(process);
  std::string composed;
  composed.reserve(tag.size() + message.size() + 3);
  composed += '[';
  composed += tag;
  composed += "] ";
  composed += message;
  logWriter_->dispatch(type, composed);
}

void TovraLogger::setLogPath(const std::optional<std::string>& path) {
  const std::optional<std::string> folder = path ? path : UserDirectories::documentsFolder();
  logWriter_->removeDestination(RotatingFileDestination::Constants::identifier);
  // Without any folder to name there is no file: standard output only.
  if (!folder) return;

  RotatingFileDestination::Settings settings;
  settings.filePath = joinPath(absolutePath(*folder), RotatingFileDestination::Constants::fileName);
  settings.consoleFd = consoleFd_;
  settings.console = console_;
  settings.maximumSize = maximumFileSize_;
  auto destination = std::make_shared<RotatingFileDestination>(std::move(settings), *logWriter_);
  // Opened before it joins the writer, so its header lines precede every record in the file.
  destination->open();
  logWriter_->addDestination(std::move(destination));
}

}  // namespace tovra
