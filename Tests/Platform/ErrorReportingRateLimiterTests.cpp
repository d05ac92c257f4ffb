#include <gtest/gtest.h>

#include <chrono>

#include "Platform/ErrorReporting/SentryRateLimiter.hpp"

namespace {

using platform::SentryRateLimiter;
using namespace std::chrono_literals;

struct Case {
  const char* name;
  long status;
  const char* retryAfter;
  const char* rateLimits;
  std::chrono::seconds pause;  // 0: not limited
};

TEST(ErrorReportingRateLimiter, pausesForTheLongestLimitThatCoversErrors) {
  const Case cases[] = {
      {"success says nothing", 200, "", "", 0s},
      {"retry-after counts only on 429", 503, "30", "", 0s},
      {"429 with retry-after", 429, "30", "", 30s},
      {"429 with fractional retry-after rounds up", 429, "2.5", "", 3s},
      {"429 without header gets the default", 429, "", "", SentryRateLimiter::Constants::defaultRetryAfter},
      {"429 with an http date gets the default", 429, "Wed, 21 Oct 2015 07:28:00 GMT", "",
       SentryRateLimiter::Constants::defaultRetryAfter},
      {"error category", 200, "", "60:error:organization", 60s},
      {"no categories means all", 200, "", "45::organization", 45s},
      {"bare seconds mean all", 200, "", "15", 15s},
      {"error among others", 200, "", "20:transaction;error;session:key", 20s},
      {"other category only", 200, "", "60:transaction:organization", 0s},
      {"longest applicable wins", 200, "", "10:error:key, 90::organization, 300:session:key", 90s},
      {"rate limits win over retry-after", 429, "500", "7:error:key", 7s},
      {"non-applicable rate limits win over retry-after", 429, "500", "7:transaction:key", 0s},
      {"garbage group is skipped", 200, "", "x:error:key,12:error:key", 12s},
      {"huge values are clamped", 429, "99999999999999999999999", "", SentryRateLimiter::Constants::longestPause},
  };
  const auto now = SentryRateLimiter::Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SentryRateLimiter limiter;
    limiter.update(c.status, c.retryAfter, c.rateLimits, now);
    if (c.pause == 0s) {
      EXPECT_FALSE(limiter.isLimited(now));
    } else {
      EXPECT_TRUE(limiter.isLimited(now + c.pause - 1ms));
      EXPECT_FALSE(limiter.isLimited(now + c.pause));
    }
  }
}

TEST(ErrorReportingRateLimiter, aShorterLaterLimitDoesNotCutAnEarlierOneShort) {
  SentryRateLimiter limiter;
  const auto now = SentryRateLimiter::Clock::now();
  limiter.update(429, "60", "", now);
  limiter.update(200, "", "5:error:key", now + 1s);
  limiter.update(200, "", "", now + 2s);
  EXPECT_TRUE(limiter.isLimited(now + 59s));
  EXPECT_FALSE(limiter.isLimited(now + 60s));
}

}  // namespace
