/*
 * Checks how instants become local time text, both in the formatter and in a log record's
 * description, and how texts map back to levels and processes. Instants are built in UTC and the
 * zone is set through TZ, so the expected strings do not depend on the machine. The environment
 * object comes before the formatter in each scope, so TZ is set before the formatter exists and
 * the formatter is gone before that object is destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "ScopedEnvironment.hpp"
#include "TovraLogger/LogDateFormatter.hpp"
#include "TovraLogger/TovraLog.hpp"

namespace tovra {
namespace {

using namespace std::chrono;
using testing::ScopedEnvironment;

system_clock::time_point utc(year_month_day date, hours h, minutes m, seconds s, milliseconds ms = {}) {
  return system_clock::time_point{sys_days{date} + h + m + s + ms};
}

struct ZoneCase {
  const char* zone;
  system_clock::time_point instant;
  const char* timestamp;
};

// Each zone's instants are formatted by one formatter in the order listed, so a remembered offset
// that outlives its zone change shows up as a wrong hour.
TEST(LogDateFormatterTest, FormatsLocalTimeAcrossZoneChanges) {
  // POSIX zone texts count westwards, so IST-5:30 lies ahead of UTC and 18:30 becomes midnight of
  // the next day. In the EST5EDT rows the clock jumps from 01:59:59 to 03:00 at 07:00 UTC in
  // March, and falls back to 01:00 at 06:00 UTC in November. The instant 1 ms before the epoch
  // needs rounding down, as truncation towards zero would give second 0.
  const std::vector<ZoneCase> cases{
      {"UTC0", utc(2025y / May / 9, 14h, 3min, 12s, 345ms), "2025-05-09 14:03:12.345"},
      {"UTC0", utc(2025y / May / 9, 14h, 3min, 59s, 999ms), "2025-05-09 14:03:59.999"},
      {"UTC0", utc(2025y / May / 9, 14h, 4min, 0s), "2025-05-09 14:04:00.000"},
      {"UTC0", utc(2024y / February / 29, 23h, 59min, 59s, 7ms), "2024-02-29 23:59:59.007"},
      {"UTC0", system_clock::time_point{milliseconds{-1}}, "1969-12-31 23:59:59.999"},
      {"IST-5:30", utc(2025y / May / 8, 18h, 30min, 0s), "2025-05-09 00:00:00.000"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025y / March / 9, 6h, 59min, 59s, 999ms), "2025-03-09 01:59:59.999"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025y / March / 9, 7h, 0min, 0s), "2025-03-09 03:00:00.000"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025y / November / 2, 5h, 59min, 59s), "2025-11-02 01:59:59.000"},
      {"EST5EDT,M3.2.0,M11.1.0", utc(2025y / November / 2, 6h, 0min, 0s), "2025-11-02 01:00:00.000"},
  };
  for (std::size_t first = 0; first < cases.size();) {
    ScopedEnvironment environment;
    environment.set("TZ", cases[first].zone);
    const LogDateFormatter formatter;
    std::size_t i = first;
    // Compares the zone texts, not their pointers. The first row matches itself, so i always moves
    // on and the outer loop ends.
    for (; i < cases.size() && std::string_view(cases[i].zone) == cases[first].zone; ++i) {
      EXPECT_EQ(formatter.timestamp(cases[i].instant), cases[i].timestamp) << cases[i].zone;
    }
    first = i;
  }
}

TEST(LogDateFormatterTest, ArchiveSuffixUsesLocalTimeToTheSecond) {
  ScopedEnvironment environment;
  environment.set("TZ", "CET-1");
  const LogDateFormatter formatter;
  // One hour ahead of UTC turns 13 into 14, and the 999 ms are cut off, not rounded up to second
  // 13.
  EXPECT_EQ(formatter.archiveSuffix(utc(2025y / May / 9, 13h, 3min, 12s, 999ms)), "_2025-05-09_140312");
}

TEST(TovraLogTest, DescriptionUsesItsOwnLayoutInLocalTime) {
  ScopedEnvironment environment;
  environment.set("TZ", "CET-1");
  TovraLog record("Started the executable", TovraLog::LogType::info, TovraProcess::executable);
  // Replaces the date set at construction so that the text is predictable.
  record.date = utc(2025y / May / 9, 13h, 3min, 12s, 345ms);
  EXPECT_EQ(record.description(), "[2025-05-09 14:03:12.345] [info] [Executable]: Started the executable");

  // A fresh formatter per call: the record follows the zone as it is when asked.
  environment.set("TZ", "UTC0");
  EXPECT_EQ(record.description(), "[2025-05-09 13:03:12.345] [info] [Executable]: Started the executable");
}

TEST(TovraLogTest, RecordsDifferOnlyInTheirDateAndEmptyMessageEndsWithBlank) {
  TovraLog first("", TovraLog::LogType::warning, TovraProcess::namedPipe);
  TovraLog second("", TovraLog::LogType::warning, TovraProcess::namedPipe);
  // Derived from the first date, because two records made in a row may or may not share a
  // millisecond.
  second.date = first.date + 1500ms;
  const std::string a = first.description();
  const std::string b = second.description();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(a.find(']')), "] [warning] [NamedPipe]: ");
  EXPECT_EQ(b.substr(b.find(']')), "] [warning] [NamedPipe]: ");
  // The bracket is at index 0 and the date fills 1 to 23, so the closing bracket lands on 24.
  EXPECT_EQ(a.find(']'), 24U);  // "[" + 23 characters of date
}

// Case and length both count: "Info" and the shortened "warn" give nothing, and neither does
// "namedPipe", although records print "NamedPipe".
TEST(TovraLogTest, TextsMatchExactly) {
  EXPECT_EQ(logTypeFromText("error"), TovraLog::LogType::error);
  EXPECT_EQ(logTypeFromText("warning"), TovraLog::LogType::warning);
  EXPECT_EQ(logTypeFromText("Info"), std::nullopt);
  EXPECT_EQ(logTypeFromText("warn"), std::nullopt);
  EXPECT_EQ(tovraProcessFromText("MicrophoneAudioCapture"), TovraProcess::microphoneAudioCapture);
  EXPECT_EQ(tovraProcessFromText("namedPipe"), std::nullopt);
  EXPECT_EQ(tovraProcessFromText(""), std::nullopt);
}

}  // namespace
}  // namespace tovra
