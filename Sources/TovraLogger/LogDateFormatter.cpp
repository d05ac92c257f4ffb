/*
 * Splits an instant into local calendar fields and prints them as fixed-width digits for line
 * stamps and archive names. Both texts start from localFields, which adds the zone offset to the
 * UTC seconds and does the rest with integer arithmetic. The offset comes from a one-word cache
 * shared by all threads, and localtime_r is called only when the minute differs from the cached
 * one.
 */
#include "TovraLogger/LogDateFormatter.hpp"

#include <time.h>

#include <array>

namespace tovra {

namespace {

constexpr int kOffsetBits = 20;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
// Added to the offset so that negative ones fit the unsigned low bits: 3600 is stored as 527888,
// -3600 as 520688.
constexpr std::int64_t kOffsetBias = std::int64_t{1} << (kOffsetBits - 1);
// No real minute packs to this: its offset part would be more than 145 hours.
constexpr std::uint64_t kEmptyCache = ~std::uint64_t{0};

// Rounds down where plain division rounds towards zero, so instants before 1970 land in the right
// minute and day: -1 by 60 gives -1, not 0.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

std::uint64_t minuteKey(std::int64_t minute) { return static_cast<std::uint64_t>(minute) << kOffsetBits; }

// Pads with zeros on the left (7 at width 3 gives "007") and loses the high digits of a value
// wider than width, which must not exceed 10.
void appendDigits(std::string& out, unsigned value, int width) {
  std::array<char, 10> digits{};
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits.data(), static_cast<std::size_t>(width));
}

void appendYear(std::string& out, int year) {
  if (year < 0) {
    out += '-';
    year = -year;
  }
  appendDigits(out, static_cast<unsigned>(year), year > 9999 ? 5 : 4);
}

// "yyyy-MM-dd", the date part of both the line stamp and the archive suffix.
void appendDate(std::string& out, const LogDateFormatter::LocalFields& f) {
  appendYear(out, f.year);
  out += '-';
  appendDigits(out, f.month, 2);
  out += '-';
  appendDigits(out, f.day, 2);
}

}  // namespace

LogDateFormatter::LogDateFormatter() : cachedMinute_(kEmptyCache) {
  // Pick up the zone as it is now, also when TZ changed since the C library last looked.
  ::tzset();
}

std::int64_t LogDateFormatter::utcOffsetSeconds(std::int64_t utcSeconds) const {
  const std::int64_t minute = floorDiv(utcSeconds, 60);
  const std::uint64_t cached = cachedMinute_.load(std::memory_order_relaxed);
  if (cached != kEmptyCache && (cached & ~kOffsetMask) == minuteKey(minute)) {
    return static_cast<std::int64_t>(cached & kOffsetMask) - kOffsetBias;
  }
  const time_t seconds = static_cast<time_t>(utcSeconds);
  struct tm local {};
  std::int64_t offset = 0;
  // When the conversion fails the offset stays 0, so the time prints as UTC, and that 0 is cached
  // like any other offset.
  if (::localtime_r(&seconds, &local) != nullptr) offset = local.tm_gmtoff;
  if (offset > -kOffsetBias && offset < kOffsetBias) {
    // Relaxed order is enough because the word carries both minute and offset and guards no other
    // data; threads that race here merely overwrite one another's entry.
    cachedMinute_.store(minuteKey(minute) | static_cast<std::uint64_t>(offset + kOffsetBias),
                        std::memory_order_relaxed);
  }
  return offset;
}

LogDateFormatter::LocalFields LogDateFormatter::localFields(TimePoint time) const {
  using namespace std::chrono;
  // Rounding down keeps the millisecond field within 0 to 999: 1 ms before the epoch becomes
  // second -1 and millisecond 999.
  const std::int64_t millisSinceEpoch = floor<milliseconds>(time.time_since_epoch()).count();
  const std::int64_t utcSeconds = floorDiv(millisSinceEpoch, 1000);
  const std::int64_t localSeconds = utcSeconds + utcOffsetSeconds(utcSeconds);
  const std::int64_t dayNumber = floorDiv(localSeconds, 86400);
  // Never negative, since the day was rounded down: local second 90061 is day 1 with 3661 left,
  // which reads 01:01:01.
  const std::int64_t secondOfDay = localSeconds - dayNumber * 86400;
  const year_month_day date{sys_days{days{dayNumber}}};
  return LocalFields{
      static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()),
      static_cast<unsigned>(secondOfDay / 3600),
      static_cast<unsigned>(secondOfDay / 60 % 60),
      static_cast<unsigned>(secondOfDay % 60),
      static_cast<unsigned>(millisSinceEpoch - utcSeconds * 1000),
  };
}

void LogDateFormatter::appendTimestamp(std::string& out, TimePoint time) const {
  const LocalFields f = localFields(time);
  appendDate(out, f);
  out += ' ';
  appendDigits(out, f.hour, 2);
  out += ':';
  appendDigits(out, f.minute, 2);
  out += ':';
  appendDigits(out, f.second, 2);
  out += '.';
  appendDigits(out, f.millisecond, 3);
}

std::string LogDateFormatter::timestamp(TimePoint time) const {
  std::string out;
  appendTimestamp(out, time);
  return out;
}

// Without milliseconds, two instants in the same local second give the same suffix, so callers
// must expect a name that is already taken.
std::string LogDateFormatter::archiveSuffix(TimePoint time) const {
  const LocalFields f = localFields(time);
  std::string out = "_";
  appendDate(out, f);
  out += '_';
  appendDigits(out, f.hour, 2);
  appendDigits(out, f.minute, 2);
  appendDigits(out, f.second, 2);
  return out;
}

}  // namespace tovra
