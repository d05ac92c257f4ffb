/*
 * Turns the log enums into their printed texts and back, and renders one record as a line. Both
 * directions read the same two tables, so a text printed here parses back to the same value. A
 * record takes its date when it is constructed, and description() only formats what is stored.
 */
#include "TovraLogger/TovraLog.hpp"

#include <array>
#include <utility>

#include "TovraLogger/LogDateFormatter.hpp"

namespace tovra {

namespace {
// Indexed by enumerator value, so the entries must keep the order of TovraProcess: audioProcessing
// is 6 and picks the last one. A new enumerator needs its text at the same position.
constexpr std::array<std::string_view, 7> kProcessTexts{
    "Executable", "SystemAudioCapture", "MicrophoneAudioCapture", "UnixSocket",
    "NamedPipe",  "AudioDeviceManager", "AudioProcessing"};
constexpr std::array<std::string_view, 3> kLogTypeTexts{"info", "warning", "error"};
}  // namespace

std::string_view text(TovraProcess process) noexcept {
  return kProcessTexts[static_cast<std::size_t>(process)];
}

std::string_view text(TovraLog::LogType type) noexcept {
  return kLogTypeTexts[static_cast<std::size_t>(type)];
}

std::optional<TovraProcess> tovraProcessFromText(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kProcessTexts.size(); ++i) {
    if (kProcessTexts[i] == value) return static_cast<TovraProcess>(i);
  }
  return std::nullopt;
}

std::optional<TovraLog::LogType> logTypeFromText(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kLogTypeTexts.size(); ++i) {
    if (kLogTypeTexts[i] == value) return static_cast<TovraLog::LogType>(i);
  }
  return std::nullopt;
}

TovraLog::TovraLog(std::string messageText, LogType logType, TovraProcess tag)
    : date(std::chrono::system_clock::now()), type(logType), process(tag), message(std::move(messageText)) {}

std::string TovraLog::description() const {
  // A record stands alone, so it makes its own formatter and follows the zone as it is now.
  const LogDateFormatter formatter;
  std::string result = "[";
  formatter.appendTimestamp(result, date);
  result += "] [";
  result += text(type);
  result += "] [";
  result += text(process);
  result += "]: ";
  result += message;
  return result;
}

}  // namespace tovra
