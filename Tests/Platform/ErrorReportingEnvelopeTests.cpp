#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ErrorReporting/SentryEnvelope.hpp"
#include "Platform/Foundation/ErrorEnum.hpp"

namespace {

enum class EnvelopeProbeError { firstCase, secondCase };

}  // namespace

template <>
struct platform::ErrorEnumTraits<EnvelopeProbeError> {
  static constexpr std::string_view name = "EnvelopeProbeError";
  static constexpr std::array<std::string_view, 2> texts{"First failure", "Second failure"};
};

namespace {

using platform::SentryEnvelope;
using platform::SentryEvent;
using platform::SentryReport;
using nlohmann::json;

struct Envelope {
  json header;
  json item;
  json payload;
  std::string payloadText;
};

Envelope split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() != 3) throw std::runtime_error("expected three lines, got " + std::to_string(lines.size()));
  return {json::parse(lines[0]), json::parse(lines[1]), json::parse(lines[2]), lines[2]};
}

const std::regex& timestampPattern() {
  static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  return pattern;
}

SentryReport errorReport(std::error_code code, std::string text = {}) {
  SentryReport report;
  report.kind = SentryReport::Kind::error;
  report.code = code;
  report.text = std::move(text);
  return report;
}

TEST(ErrorReportingEnvelope, messageEventHasHeaderItemAndPayload) {
  SentryEnvelope envelope;
  SentryReport report;
  report.text = "Buffer has no audio samples: x";
  report.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1746789123456));
  const auto event = envelope.makeEvent(report);
  const auto parts = split(SentryEnvelope::encode(event, std::chrono::system_clock::now()));

  EXPECT_EQ(parts.header.at("event_id"), event.eventId);
  EXPECT_TRUE(std::regex_match(parts.header.at("sent_at").get<std::string>(), timestampPattern()));
  EXPECT_FALSE(parts.header.contains("dsn"));
  EXPECT_EQ(parts.item.at("type"), "event");
  EXPECT_EQ(parts.item.at("length"), parts.payloadText.size());

  const auto& payload = parts.payload;
  EXPECT_EQ(payload.at("event_id"), event.eventId);
  EXPECT_EQ(payload.at("timestamp"), "2025-05-09T11:12:03.456Z");
  EXPECT_EQ(payload.at("level"), "error");
  EXPECT_EQ(payload.at("platform"), "native");
  EXPECT_EQ(payload.at("sdk").at("name"), "tovra-mac-utility");
  EXPECT_EQ(payload.at("sdk").at("version"), "1.1.4");
  EXPECT_EQ(payload.at("message").at("formatted"), "Buffer has no audio samples: x");
  EXPECT_FALSE(payload.contains("exception"));
}

TEST(ErrorReportingEnvelope, typedErrorCarriesCategoryCaseTextAndCode) {
  SentryEnvelope envelope;
  // From a std::error_code the text is looked up; from a caught system_error it is what() already.
  const SentryReport reports[] = {
      errorReport(platform::makeErrorCode(EnvelopeProbeError::secondCase)),
      errorReport(platform::makeErrorCode(EnvelopeProbeError::secondCase), "Second failure"),
  };
  for (const auto& report : reports) {
    const auto parts = split(SentryEnvelope::encode(envelope.makeEvent(report), std::chrono::system_clock::now()));
    const auto& values = parts.payload.at("exception").at("values");
    ASSERT_EQ(values.size(), 1U);
    EXPECT_EQ(values[0].at("type"), "EnvelopeProbeError");
    EXPECT_EQ(values[0].at("value"), "Second failure");
    EXPECT_EQ(values[0].at("mechanism").at("handled"), true);
    EXPECT_EQ(parts.payload.at("tags").at("code"), "1");
    EXPECT_FALSE(parts.payload.contains("message"));
  }
}

TEST(ErrorReportingEnvelope, otherExceptionsAreNamedByTheirType) {
  SentryEnvelope envelope;
  SentryReport report;
  report.kind = SentryReport::Kind::error;
  report.exceptionType = &typeid(std::out_of_range);
  report.text = "index 9";
  const auto event = envelope.makeEvent(report);
  EXPECT_EQ(event.exceptionType, "std::out_of_range");
  EXPECT_EQ(event.exceptionValue, "index 9");
  const auto parts = split(SentryEnvelope::encode(event, std::chrono::system_clock::now()));
  EXPECT_FALSE(parts.payload.contains("tags"));
}

TEST(ErrorReportingEnvelope, invalidUtf8IsReplacedNotFatal) {
  SentryEnvelope envelope;
  SentryReport report;
  report.text = "device \xff\xfe name \xc3";
  std::string text;
  ASSERT_NO_THROW(text = SentryEnvelope::encode(envelope.makeEvent(report), std::chrono::system_clock::now()));
  const auto parts = split(text);
  const auto formatted = parts.payload.at("message").at("formatted").get<std::string>();
  EXPECT_EQ(formatted.rfind("device ", 0), 0U);
  EXPECT_NE(formatted.find(" name "), std::string::npos);
  EXPECT_NE(formatted.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
}

TEST(ErrorReportingEnvelope, eventIdsAreDistinctUuid4s) {
  SentryEnvelope envelope;
  const std::regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = envelope.makeEventId();
    ASSERT_TRUE(std::regex_match(id, uuid4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000U);
  // Two clients started together must not hand out the same ids.
  SentryEnvelope other;
  EXPECT_EQ(seen.count(other.makeEventId()), 0U);
}

}  // namespace
