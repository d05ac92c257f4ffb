#pragma once

#include <chrono>
#include <string_view>

namespace platform {

// Remembers until when the service has asked us to stop sending error events.
//
// A response's "X-Sentry-Rate-Limits" header ("<seconds>:<categories>:<scope>[:...]" groups,
// comma-separated; no categories means all) wins over "Retry-After", which counts only on a 429.
// Of several applicable limits the longest holds. A 429 that says nothing gets a default pause so
// that a throttled client never hammers the service. Only the sender thread uses it.
class SentryRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Constants {
    static constexpr std::string_view category = "error";
    static constexpr std::chrono::seconds defaultRetryAfter{60};
    // Keeps an absurd server value from overflowing the clock arithmetic.
    static constexpr std::chrono::seconds longestPause{24 * 60 * 60};
  };

  // retryAfter and rateLimits are the header values, empty when the response had none.
  void update(long status, std::string_view retryAfter, std::string_view rateLimits, Clock::time_point now);
  bool isLimited(Clock::time_point now) const { return now < limitedUntil_; }
  Clock::time_point limitedUntil() const { return limitedUntil_; }

 private:
  void extendTo(Clock::time_point until);
  Clock::time_point limitedUntil_{};
};

}  // namespace platform
