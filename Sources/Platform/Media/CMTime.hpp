#pragma once

#include <cstdint>

namespace platform {

// A rational time: value / timescale seconds. A time with a timescale of 0 is invalid (stands for
// "not set").
struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  bool isValid() const noexcept { return timescale > 0; }
  // 0 for an invalid time.
  double seconds() const noexcept {
    return isValid() ? static_cast<double>(value) / static_cast<double>(timescale) : 0.0;
  }

  friend bool operator==(const CMTime&, const CMTime&) = default;
};

constexpr CMTime CMTimeMake(std::int64_t value, std::int32_t timescale) noexcept { return CMTime{value, timescale}; }

inline constexpr CMTime kCMTimeInvalid{};

}  // namespace platform
