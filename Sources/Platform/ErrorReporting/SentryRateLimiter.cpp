/*
 * Turns a response's rate-limit headers into one point in time before which error events are held
 * back. A non-blank rateLimits value is split into comma-separated groups; each group's seconds
 * and categories are parsed, and those that apply to errors push limitedUntil_ forward through
 * extendTo. With a blank value, only a 429 has an effect, through retryAfter or the default pause.
 */
#include "Platform/ErrorReporting/SentryRateLimiter.hpp"

#include <optional>

namespace platform {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "<digits>[.<digits>]" as whole seconds, a fraction rounding up; clamped to the longest pause.
std::optional<std::chrono::seconds> parseSeconds(std::string_view text) {
  text = trim(text);
  const auto dot = text.find('.');
  const auto whole = text.substr(0, dot);
  const auto fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty()) return std::nullopt;
  // Once value passes longest, further digits are checked but no longer added, so a very long
  // number can't overflow and still ends up clamped.
  const auto longest = SentryRateLimiter::Constants::longestPause.count();
  long long value = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value <= longest) value = value * 10 + (c - '0');
  }
  bool roundUp = false;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    roundUp = roundUp || c != '0';
  }
  // "2.5" gives 3 and "60.0" stays 60, so a pause is never cut short by its fraction. ".5" was
  // already rejected for lack of a whole part.
  if (roundUp) ++value;
  return std::chrono::seconds(value < longest ? value : longest);
}

// Takes the semicolon-separated category list of one group. "transaction;error" fails on the first
// pass and matches on the second; the comparison is case-sensitive.
bool appliesToErrors(std::string_view categories) {
  if (trim(categories).empty()) return true;
  while (true) {
    const auto semicolon = categories.find(';');
    const auto category = trim(categories.substr(0, semicolon));
    if (category == SentryRateLimiter::Constants::category) return true;
    if (semicolon == std::string_view::npos) return false;
    categories = categories.substr(semicolon + 1);
  }
}

}  // namespace

void SentryRateLimiter::update(long status, std::string_view retryAfter, std::string_view rateLimits,
                               Clock::time_point now) {
  if (!trim(rateLimits).empty()) {
    while (true) {
      const auto comma = rateLimits.find(',');
      const auto group = rateLimits.substr(0, comma);
      const auto colon = group.find(':');
      // A group without categories ("60") limits everything, as does an empty category list.
      const auto seconds = parseSeconds(group.substr(0, colon));
      if (seconds) {
        const auto rest = colon == std::string_view::npos ? std::string_view{} : group.substr(colon + 1);
        // For "60:error:organization" rest is "error:organization", and cutting at the next colon
        // leaves just the category list.
        if (appliesToErrors(rest.substr(0, rest.find(':')))) extendTo(now + *seconds);
      }
      if (comma == std::string_view::npos) break;
      rateLimits = rateLimits.substr(comma + 1);
    }
    return;
  }
  if (status == 429) {
    // An HTTP date or garbage gets the default pause rather than none.
    const auto seconds = parseSeconds(retryAfter);
    extendTo(now + (seconds ? *seconds : Constants::defaultRetryAfter));
  }
}

// Moves the limit only forward, so a shorter pause reported later can't cancel a longer one still
// running.
void SentryRateLimiter::extendTo(Clock::time_point until) {
  if (until > limitedUntil_) limitedUntil_ = until;
}

}  // namespace platform
