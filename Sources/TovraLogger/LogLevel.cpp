/*
 * Maps a level to its printed name, where trace reads "Verbose" and critical "Severe"; a value
 * outside the enumerators gives an empty text.
 */
#include "TovraLogger/LogLevel.hpp"

namespace tovra {

std::string_view printedName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::trace: return "Verbose";
    case LogLevel::debug: return "Debug";
    case LogLevel::info: return "Info";
    case LogLevel::notice: return "Notice";
    case LogLevel::warning: return "Warning";
    case LogLevel::error: return "Error";
    case LogLevel::critical: return "Severe";
  }
  return "";
}

}  // namespace tovra
