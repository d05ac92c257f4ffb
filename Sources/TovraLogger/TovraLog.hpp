#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// A plain value record of one log entry. The utility's own lines come from TovraLogger; this
// record is the name scope of the component tag.
struct TovraLog {
  // The component tag printed in every log line.
  enum class TovraProcess {
    executable,
    systemAudioCapture,
    microphoneAudioCapture,
    unixSocket,
    namedPipe,
    audioDeviceManager,
    audioProcessing,
  };

  enum class LogType { info, warning, error };

  TovraLog(std::string message, LogType type, TovraProcess process);

  std::chrono::system_clock::time_point date;
  LogType type;
  TovraProcess process;
  std::string message;

  // "[yyyy-MM-dd HH:mm:ss.SSS] [type] [tag]: message", in local time.
  std::string description() const;
};

using TovraProcess = TovraLog::TovraProcess;

std::string_view text(TovraProcess process) noexcept;
std::string_view text(TovraLog::LogType type) noexcept;
// Exact, case-sensitive matches of the texts above; anything else gives none.
std::optional<TovraProcess> tovraProcessFromText(std::string_view text) noexcept;
std::optional<TovraLog::LogType> logTypeFromText(std::string_view text) noexcept;

}  // namespace tovra
