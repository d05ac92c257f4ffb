#pragma once

// JSON text for the replies the application reads (status record, device list).
//
// A type becomes encodable by providing, in its own namespace (found by argument-dependent lookup),
//
//   nlohmann::ordered_json toJSON(const T& value);
//
// that builds the value's JSON form with its members in the order they should be written. A
// std::vector of encodable values is encodable too, as a JSON array. toJSON may throw to say that
// the value cannot be encoded; encodeToJSONString then yields nothing.
//
// The text itself is always produced by writeJSONText, the one place that holds the output rules,
// so that every reply escapes strings the same way.

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovra {

// Compact JSON text of the value: no whitespace between tokens, object members in insertion order,
// booleans as literals, integers in decimal, floating-point numbers in their shortest round-trip
// form. In strings '"', '\\' and '/' are escaped with a reverse solidus; control characters are
// written as \b \f \n \r \t or \u00xx (lower-case hex); every other character, non-ASCII included, is
// written as its raw UTF-8 bytes. A byte sequence that is not valid UTF-8 is written as U+FFFD per
// maximal invalid subpart, so the text is always valid UTF-8.
// Nothing when the value has no JSON text: a non-finite number, or a binary value.
std::optional<std::string> writeJSONText(const nlohmann::ordered_json& value);

template <typename T>
concept HasToJSON = requires(const T& value) {
  { toJSON(value) } -> std::convertible_to<nlohmann::ordered_json>;
};

template <typename T>
inline constexpr bool isJSONEncodable = HasToJSON<T>;
template <typename T>
inline constexpr bool isJSONEncodable<std::vector<T>> = isJSONEncodable<T>;

// A value with a toJSON of its own, or a list of such values.
template <typename T>
concept JSONEncodable = isJSONEncodable<T>;

// The JSON form of an encodable value. A list is an array, also when empty ("[]", never null).
template <JSONEncodable T>
nlohmann::ordered_json jsonValue(const T& value) {
  if constexpr (HasToJSON<T>) {
    return toJSON(value);
  } else {
    auto array = nlohmann::ordered_json::array();
    for (const auto& element : value) array.push_back(jsonValue(element));
    return array;
  }
}

// The value's JSON text, or nothing when the value cannot be encoded.
template <JSONEncodable T>
std::optional<std::string> encodeToJSONString(const T& value) {
  try {
    return writeJSONText(jsonValue(value));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tovra
