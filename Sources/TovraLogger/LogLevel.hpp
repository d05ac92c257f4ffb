#pragma once

#include <string_view>

namespace tovra {

// The seven ordered levels; records below info are dropped by the logger.
enum class LogLevel { trace, debug, info, notice, warning, error, critical };

// The name printed in brackets in a log line ("Verbose" ... "Severe").
std::string_view printedName(LogLevel level) noexcept;

}  // namespace tovra
