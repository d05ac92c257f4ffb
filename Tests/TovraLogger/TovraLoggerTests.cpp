/*
 * Exercises TovraLogger from the outside: records go in through log(), and the tests read back
 * what reached the console descriptor and mac_exe.log. The console tests cover the line format and
 * the level threshold, the folder tests what setLogPath does with a new, existing, missing,
 * repeated or absent folder. Most comparisons drop the date with rests() and compare whole lists
 * of lines, so an extra or misplaced line fails as well as a wrong one.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "LoggerFixture.hpp"
#include "ScopedEnvironment.hpp"
#include "Support/LogCapture.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using testing::LoggerFixture;
using testing::readLines;
using testing::rests;
using testing::splitDate;

// Turns the local date of a log line back into seconds since the epoch, so that it can be compared
// with clock readings.
time_t parseLocal(const std::string& date) {
  struct tm fields {};
  EXPECT_NE(::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr) << date;
  // strptime leaves this field at zero, which mktime reads as standard time, and a date in summer
  // time would come out an hour off. A negative value lets mktime work it out from the time zone.
  fields.tm_isdst = -1;
  return ::mktime(&fields);
}

using ConsoleTest = LoggerFixture;

TEST_F(ConsoleTest, LineIsLocalDateLevelAndTaggedMessage) {
  TovraLogger logger(consoleFd());
  // The clock the logger reads: time() may lag it by a tick at a second's turn.
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const time_t before = now();
  logger.log("Started the executable", LogLevel::info, TovraProcess::executable);
  const time_t after = now();

  const auto lines = consoleLines();
  ASSERT_EQ(lines.size(), 1U);
  const auto split = splitDate(lines[0]);
  ASSERT_TRUE(split) << lines[0];
  EXPECT_EQ(split->rest, "[Info] > [Executable] Started the executable");
  const time_t stamped = parseLocal(split->date);
  EXPECT_GE(stamped, before - 1);
  EXPECT_LE(stamped, after);
}

// Seven levels go in and the two lowest are dropped; the empty message logged afterwards brings
// the total to 6.
TEST_F(ConsoleTest, LevelsBelowInfoAreDroppedAndTheRestNamed) {
  TovraLogger logger(consoleFd());
  testing::LogCapture capture(logger);
  const std::vector<std::pair<LogLevel, TovraProcess>> records{
      {LogLevel::trace, TovraProcess::executable},  {LogLevel::debug, TovraProcess::unixSocket},
      {LogLevel::info, TovraProcess::namedPipe},    {LogLevel::notice, TovraProcess::audioDeviceManager},
      {LogLevel::warning, TovraProcess::systemAudioCapture}, {LogLevel::error, TovraProcess::audioProcessing},
      {LogLevel::critical, TovraProcess::microphoneAudioCapture},
  };
  for (const auto& [level, process] : records) logger.log("m", level, process);
  // An empty message is still a record: its line ends with the tag and a space.
  logger.log("", LogLevel::info, TovraProcess::namedPipe);

  EXPECT_EQ(rests(consoleLines()), (std::vector<std::string>{
                                       "[Info] > [NamedPipe] m",
                                       "[Notice] > [AudioDeviceManager] m",
                                       "[Warning] > [SystemAudioCapture] m",
                                       "[Error] > [AudioProcessing] m",
                                       "[Severe] > [MicrophoneAudioCapture] m",
                                       "[Info] > [NamedPipe] ",
                                   }));
  // Dropped records reach no destination at all.
  EXPECT_EQ(capture.lines().size(), 6U);
  // Only the console text says "Severe"; the captured record keeps the level critical.
  EXPECT_EQ(capture.count(LogLevel::critical, TovraProcess::microphoneAudioCapture, "m"), 1U);
}

TEST(TovraLoggerSharedTest, ConcurrentFirstUsesGetOneInstance) {
  // Sized before any thread starts, so each thread writes to an element of its own and nothing is
  // reallocated under it. The elements are read only after all joins.
  std::vector<TovraLogger*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &TovraLogger::shared(); });
  for (auto& thread : threads) thread.join();
  for (auto* logger : seen) EXPECT_EQ(logger, seen.front());
}

using LogFolderTest = LoggerFixture;

TEST_F(LogFolderTest, NewFileStartsWithHeadersAndConsoleShowsOnlyTheLogToLine) {
  // The space shows the difference between the two forms of the path: the file is opened under the
  // plain one, while the header names it with %20.
  const std::string folder = logFolder / "my logs";
  std::filesystem::create_directory(folder);
  TovraLogger logger(consoleFd());
  // Logged before there is a file, so it must appear on the console and not be written to the file
  // later.
  logger.log("before the file", LogLevel::info, TovraProcess::executable);
  logger.setLogPath(folder);
  logger.log("first record", LogLevel::warning, TovraProcess::unixSocket);

  auto expectedFile = headerRests("writing", logFolder.path() + "/my%20logs/mac_exe.log");
  expectedFile.push_back("[Warning] > [UnixSocket] first record");
  EXPECT_EQ(rests(readLines(folder + "/mac_exe.log")), expectedFile);
  EXPECT_EQ(rests(consoleLines()), (std::vector<std::string>{
                                       "[Info] > [Executable] before the file",
                                       expectedFile[2],
                                       "[Warning] > [UnixSocket] first record",
                                   }));
}

TEST_F(LogFolderTest, ExistingFileIsAppendedAfterTheMarker) {
  testing::writeText(logFile(), "an earlier run\n");
  TovraLogger logger(consoleFd());
  logger.setLogPath(logFolder.path());
  logger.log("again", LogLevel::info, TovraProcess::executable);

  const auto lines = readLines(logFile());
  // The old line, the marker, three headers and the new record.
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines[0], "an earlier run");
  EXPECT_EQ(lines[1], "-- ** ** ** --");
  auto expected = headerRests("appending", logFile());
  expected.push_back("[Info] > [Executable] again");
  EXPECT_EQ(rests({lines.begin() + 2, lines.end()}), expected);
  EXPECT_TRUE(testing::archiveNames(logFolder.path()).empty());
}

// The failed open is reported as an ordinary error record, which the capture sees too, and logging
// goes on to the console.
TEST_F(LogFolderTest, MissingFolderIsNotCreatedAndOnlyTheConsoleIsWritten) {
  const std::string missing = logFolder / "missing";
  TovraLogger logger(consoleFd());
  testing::LogCapture capture(logger);
  logger.setLogPath(missing);
  logger.log("still here", LogLevel::info, TovraProcess::executable);

  EXPECT_FALSE(testing::fileExists(missing));
  EXPECT_EQ(rests(consoleLines()), (std::vector<std::string>{
                                       "[Error] > Attempt to open log file for writing failed: No such file or directory",
                                       "[Info] > [Executable] still here",
                                   }));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines().front().level, LogLevel::error);
}

TEST_F(LogFolderTest, SettingTheSameFolderTwiceLeavesOneFileDestination) {
  TovraLogger logger(consoleFd());
  logger.setLogPath(logFolder.path());
  // The trailing slash makes a different string for the same folder. The second call must replace
  // the file destination; if it added another, "once" would be in the file twice.
  logger.setLogPath(logFolder.path() + "/");
  logger.log("once", LogLevel::info, TovraProcess::executable);

  const auto fileRests = rests(readLines(logFile()));
  EXPECT_EQ(std::count(fileRests.begin(), fileRests.end(), "[Info] > [Executable] once"), 1);
  EXPECT_EQ(fileRests.back(), "[Info] > [Executable] once");
  EXPECT_EQ(std::count(fileRests.begin(), fileRests.end(), "<undated> -- ** ** ** --"), 1);
  EXPECT_EQ(rests(consoleLines()), (std::vector<std::string>{
                                       headerRests("writing", logFile())[2],
                                       headerRests("appending", logFile())[2],
                                       "[Info] > [Executable] once",
                                   }));
}

TEST_F(LogFolderTest, NoPathMeansTheUsersDocumentsFolder) {
  // The folder has to exist beforehand, since the logger does not create a missing one.
  std::filesystem::create_directories(logFolder / "home/Documents");
  // Declared before the logger, so it is destroyed after it and the variables keep their test
  // values for the logger's whole life.
  testing::ScopedEnvironment environment;
  environment.set("HOME", logFolder / "home");
  // Unset so that a user-dirs.dirs in the real configuration of whoever runs the test cannot
  // redirect the log.
  environment.set("XDG_CONFIG_HOME", std::nullopt);
  TovraLogger logger(consoleFd());
  logger.setLogPath(std::nullopt);
  logger.log("in documents", LogLevel::info, TovraProcess::executable);

  const auto lines = readLines(logFolder / "home/Documents/mac_exe.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(rests({lines.back()}).front(), "[Info] > [Executable] in documents");
}

}  // namespace
}  // namespace tovra
