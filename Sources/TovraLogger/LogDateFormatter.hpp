#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tovra {

// Turns instants into local-time text ("yyyy-MM-dd HH:mm:ss.SSS") in the system time zone read when
// the formatter is made. Asking the C library for the local time takes its time-zone lock on every
// call, so the formatter remembers the zone offset of the last minute it saw and does the calendar
// arithmetic itself; a minute boundary is the finest step at which a zone's offset changes.
// Safe to use from many threads at once.
class LogDateFormatter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  struct LocalFields {
    int year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    unsigned millisecond;
  };

  LogDateFormatter();

  LocalFields localFields(TimePoint time) const;

  // "yyyy-MM-dd HH:mm:ss.SSS", appended to out.
  void appendTimestamp(std::string& out, TimePoint time) const;
  std::string timestamp(TimePoint time) const;
  // "_yyyy-MM-dd_HHmmss": the suffix that names an archived log file.
  std::string archiveSuffix(TimePoint time) const;

 private:
  std::int64_t utcOffsetSeconds(std::int64_t utcSeconds) const;

  // Minute index (high bits) and the zone offset of that minute (low bits) in one word, so readers
  // never see a torn pair.
  mutable std::atomic<std::uint64_t> cachedMinute_;
};

}  // namespace tovra
