#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <typeinfo>

namespace platform {

// What a caller hands over, kept as raw as possible so that capturing stays cheap: names and
// texts that can be looked up later (category names, case texts, demangled type names) are
// resolved on the sender thread.
struct SentryReport {
  enum class Kind { error, message };

  Kind kind = Kind::message;
  std::chrono::system_clock::time_point timestamp{};
  // The message, or the error's own text when it had to be copied at capture (what()).
  std::string text;
  // A typed error: its category gives the type, its case the code (and the text when text is empty).
  std::optional<std::error_code> code;
  // Any other exception: its dynamic type, named in the report.
  const std::type_info* exceptionType = nullptr;
};

// A report with everything resolved, ready to be encoded.
struct SentryEvent {
  std::string eventId;  // 32 lowercase hex digits
  std::chrono::system_clock::time_point timestamp{};
  SentryReport::Kind kind = SentryReport::Kind::message;
  std::string message;        // kind message
  std::string exceptionType;  // kind error
  std::string exceptionValue;
  std::optional<int> code;
};

}  // namespace platform
