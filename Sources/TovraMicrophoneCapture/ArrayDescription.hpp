#pragma once

#include <span>
#include <string>

namespace tovra {

// Writes arrays into log lines in Swift's array notation, which the tools that read our logs already
// parse: "[a, b, c]"; floats in their shortest round-trip form with at least one fractional digit
// ("0.5", "-1.0", "1e-05", "1.6777218e+07"), texts in double quotes with '"' and '\' escaped.
class ArrayDescription {
 public:
  ArrayDescription() = delete;

  static std::string of(std::span<const float> values);
  static std::string of(std::span<const std::string> values);

  // One float: decimal for magnitudes from 1e-4 up to 2^24, exponential outside that range.
  static std::string element(float value);
};

}  // namespace tovra
