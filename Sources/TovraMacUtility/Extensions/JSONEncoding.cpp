/*
 * Turns a JSON tree into compact text by walking it depth first and appending to one shared output
 * string. writeJSONText starts the walk, writeValue calls itself for array elements and object
 * members, and strings and object keys alike go through writeString. That function checks
 * non-ASCII bytes with measureSequence, so bad UTF-8 is repaired and does not fail the write. A
 * value with no JSON form makes writeValue return false, which passes up through every level and
 * discards the partial text.
 */
#include "Extensions/JSONEncoding.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace tovra {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

constexpr bool isContinuation(unsigned char byte) noexcept { return byte >= 0x80 && byte <= 0xBF; }

// Length of the valid UTF-8 sequence at the start of text, or, when it is not valid, the negated
// length of its maximal invalid subpart (at least one byte), which becomes one U+FFFD.
int measureSequence(std::string_view text) noexcept {
  // The text must not be empty, since its first byte is read unchecked.
  const auto lead = static_cast<unsigned char>(text[0]);
  int length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // no overlong forms
    if (lead == 0xED) secondHigh = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // no overlong forms
    if (lead == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (which could only begin overlong forms) and anything
    // from F5 up cannot start a sequence, so that byte is replaced alone.
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (index >= text.size()) return -i;
    const auto byte = static_cast<unsigned char>(text[index]);
    const bool fits = i == 1 ? (byte >= secondLow && byte <= secondHigh) : isContinuation(byte);
    // The byte that does not fit is left out of the count, because it may start a character
    // itself: E2 82 41 gives -2, so one U+FFFD is written and the 41 is then read as "A".
    if (!fits) return -i;
  }
  return length;
}

void writeString(std::string_view text, std::string& out) {
  static constexpr std::array<char, 16> hexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte >= 0x80) {
      const int measured = measureSequence(text);
      const auto length = static_cast<std::size_t>(measured < 0 ? -measured : measured);
      if (measured > 0) {
        out.append(text.substr(0, length));
      } else {
        out.append(replacementCharacter);
      }
      // The measured length is at least 1 either way, so the loop always moves forward.
      text.remove_prefix(length);
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hexDigits[byte >> 4];
          out += hexDigits[byte & 0x0F];
        } else {
          out += static_cast<char>(byte);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
}

// The result's error code is not looked at because 64 characters hold any 64-bit integer and the
// shortest form of any double. A double without a fraction gets no decimal point, so 1.0 is
// written as 1.
template <typename Number>
void writeNumber(Number number, std::string& out) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  out.append(buffer.data(), result.ptr);
}

// On false, out keeps whatever was already appended, such as an unclosed bracket, so the caller
// must not use it.
bool writeValue(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      writeNumber(value.get<std::int64_t>(), out);
      return true;
    case Json::value_t::number_unsigned:
      // Reading this as signed would turn values above 2^63 - 1 negative.
      writeNumber(value.get<std::uint64_t>(), out);
      return true;
    case Json::value_t::number_float: {
      const auto number = value.get<double>();
      if (!std::isfinite(number)) return false;  // JSON has no text for NaN or infinity
      writeNumber(number, out);
      return true;
    }
    case Json::value_t::string:
      writeString(value.get_ref<const Json::string_t&>(), out);
      return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        writeString(key, out);
        out += ':';
        if (!writeValue(member, out)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> writeJSONText(const nlohmann::ordered_json& value) {
  std::string out;
  if (!writeValue(value, out)) return std::nullopt;
  return out;
}

}  // namespace tovra
