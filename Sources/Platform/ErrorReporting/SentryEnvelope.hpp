#pragma once

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "Platform/ErrorReporting/SentryReport.hpp"

namespace platform {

// Encodes events in the envelope format of the ingestion endpoint: an envelope header line, an
// item header line and the event payload, each JSON. Only the sender thread uses an instance
// (it owns the random generator for event ids).
class SentryEnvelope {
 public:
  struct Constants {
    static constexpr std::string_view sdkName = "tovra-mac-utility";
    static constexpr std::string_view sdkVersion = "1.1.4";
    static constexpr std::string_view contentType = "application/x-sentry-envelope";
    static constexpr std::string_view platformName = "native";
    static constexpr std::string_view level = "error";
    static constexpr std::string_view mechanism = "generic";
  };

  SentryEnvelope();

  // A fresh uuid4 as 32 lowercase hex digits.
  std::string makeEventId();
  // Resolves the names and texts of a report into an event with a new id.
  SentryEvent makeEvent(const SentryReport& report);

  // Texts that are not valid UTF-8 are encoded with replacement characters rather than failing.
  static std::string encode(const SentryEvent& event, std::chrono::system_clock::time_point sentAt);
  // "yyyy-MM-ddTHH:mm:ss.SSSZ"
  static std::string formatTimestamp(std::chrono::system_clock::time_point time);

 private:
  std::mt19937_64 random_;
};

}  // namespace platform
