#include "TovraMicrophoneCapture/ArrayDescription.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tovra {

namespace {

struct Constants {
  // Below this decimal exponent a value is written in exponential form ("1e-05")...
  static constexpr int smallestDecimalExponent = -4;
  // ...and above this magnitude as well: every float beyond it is an integer too large to read well.
  static constexpr float largestDecimalMagnitude = 0x1p24F;
  // Enough for the longest shortest form of a float ("-1.17549435e-38", "-16777216").
  static constexpr std::size_t bufferSize = 48;
  static constexpr std::string_view separator = ", ";
};

std::string_view shortest(float value, std::chars_format format, std::array<char, Constants::bufferSize>& buffer) {
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  return {buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())};
}

template <typename T, typename Write>
std::string join(std::span<const T> values, Write write) {
  std::string text = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) text += Constants::separator;
    first = false;
    write(text, value);
  }
  text += ']';
  return text;
}

}  // namespace

std::string ArrayDescription::element(float value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return std::signbit(value) ? "-inf" : "inf";
  if (value == 0.0F) return std::signbit(value) ? "-0.0" : "0.0";

  std::array<char, Constants::bufferSize> buffer{};
  const std::string_view scientific = shortest(value, std::chars_format::scientific, buffer);
  // to_chars writes "d.ddde±XX", the exponential form as we want it; its exponent picks the form.
  const auto exponentAt = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + exponentAt + 1 + (scientific[exponentAt + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  if (exponent < Constants::smallestDecimalExponent || std::fabs(value) > Constants::largestDecimalMagnitude) {
    return std::string(scientific);
  }

  std::string decimal(shortest(value, std::chars_format::fixed, buffer));
  if (decimal.find('.') == std::string::npos) decimal += ".0";
  return decimal;
}

std::string ArrayDescription::of(std::span<const float> values) {
  return join(values, [](std::string& text, float value) { text += element(value); });
}

std::string ArrayDescription::of(std::span<const std::string> values) {
  return join(values, [](std::string& text, const std::string& value) {
    text += '"';
    for (const char c : value) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  });
}

}  // namespace tovra
