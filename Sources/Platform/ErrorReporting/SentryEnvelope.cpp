/*
 * Turns a report into a Sentry event and writes that event as an envelope. makeEvent() gives it a
 * fresh id and sorts the report into a message or an exception; encode() follows the same split
 * and returns three lines of JSON: envelope header, item header and payload. The ids draw on one
 * generator, seeded at construction and advanced without a lock, so callers must not run
 * makeEvent() on one object from several threads at once.
 */
#include "Platform/ErrorReporting/SentryEnvelope.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

namespace platform {
namespace {

// __cxa_demangle returns memory from malloc, hence std::free as the deleter. If it fails, the raw
// type name is used.
std::string demangle(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// An indent of -1 keeps the JSON on one line, and line breaks inside strings are escaped, so the
// envelope's own line breaks stay unambiguous. Invalid UTF-8 is replaced, where the default
// handler would throw and lose the event.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

SentryEnvelope::SentryEnvelope() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  random_.seed(seed);
}

std::string SentryEnvelope::makeEventId() {
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    // One draw fills eight bytes, lowest first, so an id takes two draws.
    auto word = random_();
    for (std::size_t j = 0; j < 8; ++j, word >>= 8) bytes[i + j] = static_cast<unsigned char>(word & 0xFFU);
  }
  // The low four bits stay random: 0xAB becomes 0x4B, so the 13th digit of the id is always 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0FU) | 0x40U);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const auto byte : bytes) {
    id += digits[byte >> 4U];
    id += digits[byte & 0x0FU];
  }
  return id;
}

SentryEvent SentryEnvelope::makeEvent(const SentryReport& report) {
  SentryEvent event;
  event.eventId = makeEventId();
  event.timestamp = report.timestamp;
  event.kind = report.kind;
  if (report.kind == SentryReport::Kind::message) {
    event.message = report.text;
    return event;
  }
  // An error code takes precedence over an exception type. Its category names the exception, and
  // its own message stands in when the report has no text.
  if (report.code) {
    event.exceptionType = report.code->category().name();
    event.exceptionValue = report.text.empty() ? report.code->message() : report.text;
    event.code = report.code->value();
  } else {
    event.exceptionType = report.exceptionType ? demangle(*report.exceptionType) : "std::exception";
    event.exceptionValue = report.text;
  }
  return event;
}

std::string SentryEnvelope::formatTimestamp(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = time.time_since_epoch();
  // Rounding down keeps the remainder from going negative: 1.5 s before the epoch gives -2 s and
  // 500 ms, where truncation would give -1 s and -500 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
  const auto whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  // gmtime_r fills our own buffer, whereas gmtime shares one between threads. It gives UTC, as the
  // closing Z says.
  gmtime_r(&whole, &utc);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::array<char, 8> fraction{};
  // Padded to three digits, since 5 ms must read ".005Z" and not ".5Z".
  std::snprintf(fraction.data(), fraction.size(), ".%03dZ", static_cast<int>(milliseconds.count()));
  return std::string(text.data()) + fraction.data();
}

std::string SentryEnvelope::encode(const SentryEvent& event, std::chrono::system_clock::time_point sentAt) {
  nlohmann::json payload = {
      {"event_id", event.eventId},
      {"timestamp", formatTimestamp(event.timestamp)},
      {"level", Constants::level},
      {"platform", Constants::platformName},
      {"sdk", {{"name", Constants::sdkName}, {"version", Constants::sdkVersion}}},
  };
  if (event.kind == SentryReport::Kind::message) {
    payload["message"] = {{"formatted", event.message}};
  } else {
    // The values must be a list even for one exception; json::array says so outright, as a braced
    // list of one element may be read as the element itself.
    payload["exception"] = {
        {"values",
         nlohmann::json::array({{{"type", event.exceptionType},
                                 {"value", event.exceptionValue},
                                 {"mechanism", {{"type", Constants::mechanism}, {"handled", true}}}}})}};
    // This tests for presence, not value, so a code of 0 is tagged too.
    if (event.code) payload["tags"] = {{"code", std::to_string(*event.code)}};
  }
  // Dumped first because the item header states its length in bytes, not characters: an "é" counts
  // as two. The line break after the body is not counted.
  const auto body = dump(payload);
  const nlohmann::json envelopeHeader = {{"event_id", event.eventId}, {"sent_at", formatTimestamp(sentAt)}};
  const nlohmann::json itemHeader = {{"type", "event"}, {"length", body.size()}};
  return dump(envelopeHeader) + '\n' + dump(itemHeader) + '\n' + body + '\n';
}

}  // namespace platform
