/*
 * Checks when a log file is moved to an archive, how the archive is named and marked, which older
 * archives are deleted, and what follows a move that fails. Three tests go through TovraLogger on
 * the real clock; the last builds a LogWriter and a RotatingFileDestination itself so that it can
 * set the time. Results are read back from the log folder, from extended attributes and from the
 * console descriptor, so the test that loops over cases has to empty both folder and console
 * before each one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "LoggerFixture.hpp"
#include "Support/LogCapture.hpp"
#include "TovraLogger/ConsoleDestination.hpp"
#include "TovraLogger/LogDateFormatter.hpp"
#include "TovraLogger/RotatingFileDestination.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using namespace std::chrono;
using testing::attribute;
using testing::countedCharacters;
using testing::readLines;
using testing::rests;
using Attributes = RotatingFileDestination::Constants;

class RotationTest : public testing::LoggerFixture {
 protected:
  void SetUp() override {
    // Archives are recognised by their extended attributes, so on a file system without them these
    // tests could only fail. A skip in SetUp also keeps the test body from running.
    if (!testing::supportsUserAttributes(logFolder.path())) GTEST_SKIP() << "no user extended attributes here";
  }

  // Plants an archive as an earlier run would have left it. With no time the second attribute is
  // left off, which makes a file that carries the identifier but cannot be ranked by age.
  void markArchive(const std::string& name, std::string_view identifier, std::optional<std::string_view> time) {
    testing::writeText(logFolder / name, "archived\n");
    testing::setAttribute(logFolder / name, Attributes::identifierAttribute, identifier);
    if (time) testing::setAttribute(logFolder / name, Attributes::archivedAttribute, *time);
  }

  // Both attributes are required: the identifier must equal the log file's name exactly, while for
  // the time it is enough to be there.
  bool isMarkedArchive(const std::string& name) const {
    return attribute(logFolder / name, Attributes::identifierAttribute) == "mac_exe.log" &&
           attribute(logFolder / name, Attributes::archivedAttribute).has_value();
  }
};

struct StartSizeCase {
  std::size_t existingBytes;
  bool rotated;
};

TEST_F(RotationTest, ExistingFileAtTheMaximumIsArchivedBeforeAnythingIsWritten) {
  // The two sizes sit on either side of the limit, 1024 * 1024 = 1,048,576 bytes: one byte less is
  // appended to, and reaching it exactly already rotates.
  for (const StartSizeCase c : {StartSizeCase{1'048'575, false}, StartSizeCase{1'048'576, true}}) {
    std::filesystem::remove_all(logFolder.path());
    std::filesystem::create_directory(logFolder.path());
    // The newline counts as one of the bytes, hence one 'x' fewer.
    const std::string old = std::string(c.existingBytes - 1, 'x') + "\n";
    testing::writeText(logFile(), old);
    ASSERT_EQ(::ftruncate(consoleFd(), 0), 0);

    TovraLogger logger(consoleFd());  // the shipped maximum
    // Rounded down because the archive's time attribute holds whole seconds. If the call starts at
    // 10.7 s and the archive is stamped 10, comparing with 10.7 would fail although the stamp is
    // right.
    const auto before = floor<seconds>(system_clock::now());
    logger.setLogPath(logFolder.path());
    const auto after = system_clock::now();

    const auto archives = testing::archiveNames(logFolder.path());
    if (!c.rotated) {
      EXPECT_TRUE(archives.empty());
      // The marker directly after the single old line shows that the file was continued in place.
      EXPECT_EQ(readLines(logFile()).at(1), "-- ** ** ** --");
      continue;
    }
    ASSERT_EQ(archives.size(), 1U);
    const std::string archive = logFolder / archives[0];
    EXPECT_EQ(testing::readText(archive), old);
    ASSERT_TRUE(isMarkedArchive(archives[0]));
    const seconds archivedAt{std::stoll(*attribute(archive, Attributes::archivedAttribute))};
    EXPECT_GE(system_clock::time_point{archivedAt}, before);
    EXPECT_LE(system_clock::time_point{archivedAt}, after);
    // The name and the time attribute must come from the same instant; two separate clock readings
    // could fall on different sides of a second's turn.
    EXPECT_EQ(archives[0], "mac_exe" + LogDateFormatter().archiveSuffix(system_clock::time_point{archivedAt}) + ".log");

    EXPECT_EQ(rests(readLines(logFile())), headerRests("writing", logFile()));
    // The console gets the notice and the last of the three header lines; the other two go to the
    // file alone.
    EXPECT_EQ(rests(consoleLines()), (std::vector<std::string>{
                                         "[Info] > Rotated file " + logFile() + " to " + archive,
                                         headerRests("writing", logFile())[2],
                                     }));
  }
}

TEST_F(RotationTest, LineThatReachesTheMaximumEndsTheFileAndOnlyTheNewestArchiveStays) {
  markArchive("mac_exe_2020-01-01_000000.log", "mac_exe.log", "1577836800");       // older: deleted
  markArchive(".mac_exe_2019-01-01_000000.log", "mac_exe.log", "1546300800");      // hidden: kept
  testing::writeText(logFolder / "mac_exe_2019-06-01_000000.log", "unmarked\n");  // kept
  markArchive("mac_exe_2019-07-01_000000.log", "mac_exe.log", std::nullopt);        // no time: kept
  markArchive("mac_exe_2018-01-01_000000.log", "other.log", "1514764800");         // not ours: kept

  // Room for one rotation but not two among the thirty records. A second rotation would delete the
  // first archive, and the check further down that every record is still there would fail.
  constexpr std::uint64_t maximum = 2000;
  TovraLogger logger(consoleFd(), maximum);
  logger.setLogPath(logFolder.path());
  std::vector<std::string> records;
  for (int i = 0; i < 30; ++i) {
    records.push_back("[Executable] record " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(40 + i), '-'));
    // The logger adds the tag itself, so "[Executable] ", 13 characters, is cut off the stored
    // text before logging.
    logger.log(records.back().substr(13), LogLevel::info, TovraProcess::executable);
  }

  std::vector<std::string> marked;
  for (const auto& name : testing::archiveNames(logFolder.path())) {
    if (isMarkedArchive(name)) marked.push_back(name);
  }
  ASSERT_EQ(marked.size(), 1U);
  EXPECT_NE(marked[0], "mac_exe_2020-01-01_000000.log");
  EXPECT_EQ(testing::archiveNames(logFolder.path()),
            (std::vector<std::string>{"mac_exe_2018-01-01_000000.log", "mac_exe_2019-06-01_000000.log",
                                      "mac_exe_2019-07-01_000000.log", marked[0]}));
  EXPECT_TRUE(testing::fileExists(logFolder / ".mac_exe_2019-01-01_000000.log"));

  const std::string archive = logFolder / marked[0];
  const auto archived = readLines(archive);
  ASSERT_GT(archived.size(), 3U);
  EXPECT_GE(countedCharacters(archived), maximum);
  // Without its last line the archive is below the maximum, so it was that line which reached it
  // and the rotation came neither a line early nor a line late.
  EXPECT_LT(countedCharacters(archived) - archived.back().size(), maximum);

  // Every record once, in order: the archive's after its headers, then the new file's after its own.
  const auto headers = headerRests("writing", logFile());
  const auto archivedRests = rests(archived);
  const auto currentRests = rests(readLines(logFile()));
  ASSERT_GT(currentRests.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(archivedRests.begin(), archivedRests.begin() + 3), headers);
  EXPECT_EQ(std::vector<std::string>(currentRests.begin(), currentRests.begin() + 3), headers);
  std::vector<std::string> written(archivedRests.begin() + 3, archivedRests.end());
  // Taken before the current file's records are appended, since after that the last index no
  // longer marks the end of the archive.
  const std::size_t lastOfArchive = written.size() - 1;
  written.insert(written.end(), currentRests.begin() + 3, currentRests.end());
  ASSERT_EQ(written.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(written[i], "[Info] > " + records[i]);

  // On the console the notice sits between the last archived record and the first new one.
  const auto console = rests(consoleLines());
  const auto last = std::find(console.begin(), console.end(), "[Info] > " + records[lastOfArchive]);
  ASSERT_NE(last, console.end());
  // Four entries from the match onwards are needed for last + 3 to be readable below.
  ASSERT_GE(console.end() - last, 4);
  EXPECT_EQ(*(last + 1), "[Info] > Rotated file " + logFile() + " to " + archive);
  EXPECT_EQ(*(last + 2), headers[2]);
  EXPECT_EQ(*(last + 3), "[Info] > " + records[lastOfArchive + 1]);
}

// After the unlink the open descriptor still takes lines, so the count goes on rising until the
// rotation tries to move a path that no longer exists.
TEST_F(RotationTest, FileGoneBeforeRotationIsReopenedInPlaceWithAnError) {
  TovraLogger logger(consoleFd(), 1000);
  testing::LogCapture capture(logger);
  logger.setLogPath(logFolder.path());
  ::unlink(logFile().c_str());
  // Stops at the first failure, because one more line would land in the reopened file and upset
  // the exact content expected below. Twenty lines of 60 characters make at least 1200, past the
  // maximum of 1000.
  for (int i = 0; i < 20 && capture.countContaining("Unable to rotate") == 0; ++i) {
    logger.log(std::string(60, 'r'), LogLevel::info, TovraProcess::executable);
  }
  logger.log("after the failure", LogLevel::info, TovraProcess::executable);

  const auto errors = capture.lines();
  const auto failure = std::find_if(errors.begin(), errors.end(),
                                    [](const auto& line) { return line.text.find("Unable to rotate") == 0; });
  ASSERT_NE(failure, errors.end());
  EXPECT_EQ(failure->level, LogLevel::error);
  // "Unable to rotate file " is 22 characters long. The archive name after it depends on the time
  // of the failure, so only the start and the end of the text are compared.
  EXPECT_EQ(failure->text.substr(0, 22 + logFile().size()), "Unable to rotate file " + logFile());
  EXPECT_TRUE(failure->text.ends_with(".log: No such file or directory")) << failure->text;

  auto expected = headerRests("writing", logFile());
  expected.push_back("[Info] > [Executable] after the failure");
  EXPECT_EQ(rests(readLines(logFile())), expected);
  EXPECT_TRUE(testing::archiveNames(logFolder.path()).empty());
}

// Two rotations within one second find their archive name taken: nothing moves, and counting
// starts over instead of retrying on every following line.
TEST_F(RotationTest, TakenArchiveNameMovesNothingAndRestartsTheCount) {
  const auto first = system_clock::time_point{sys_days{2025y / May / 9} + 14h};
  const auto second = first + 1s;
  // Holds ticks of system_clock's own duration; settings.now rebuilds the time point from the same
  // unit, so whatever is stored here must come from time_since_epoch().count() of such a time
  // point.
  std::atomic<std::int64_t> clock{first.time_since_epoch().count()};
  const LogDateFormatter formatter;
  const std::string takenName = "mac_exe" + formatter.archiveSuffix(first) + ".log";
  const std::string laterName = "mac_exe" + formatter.archiveSuffix(second) + ".log";
  testing::writeText(logFolder / takenName, "someone else's\n");

  constexpr std::uint64_t maximum = 2000;
  LogWriter writer;
  writer.addDestination(std::make_shared<ConsoleDestination>(consoleFd()));
  RotatingFileDestination::Settings settings;
  settings.filePath = logFile();
  settings.consoleFd = consoleFd();
  settings.maximumSize = maximum;
  settings.now = [&] { return system_clock::time_point{system_clock::duration{clock.load()}}; };
  auto destination = std::make_shared<RotatingFileDestination>(settings, writer);
  destination->open();
  writer.addDestination(destination);

  // Read after open() and before the first dispatch, while the file holds nothing but its headers.
  const std::uint64_t headerSize = countedCharacters(readLines(logFile()));
  // Short lines, many of them per rotation, and a maximum that one of them reaches exactly: a count
  // that is off by a character per line, or that waits for "more than", misses the line.
  const std::string text(7, 'n');
  // Comes to 40 characters, so 2000 / 40 = 50 lines fill a count that starts at zero.
  const std::uint64_t lineSize = 23 + 10 + text.size();
  ASSERT_EQ(maximum % lineSize, 0U);
  // Rounds up to the line that reaches the maximum. With headers of 300 characters: (2000 - 300 +
  // 39) / 40 = 43 lines, which end at 2020, while 42 would stop at 1980.
  const auto linesToReach = [&](std::uint64_t from) { return (maximum - from + lineSize - 1) / lineSize; };

  for (std::uint64_t i = 0; i < linesToReach(headerSize); ++i) writer.dispatch(LogLevel::info, text);
  EXPECT_EQ(testing::readText(logFolder / takenName), "someone else's\n");
  // From here on the archive name is a free one, so the next attempt to rotate succeeds and can be
  // seen.
  clock = second.time_since_epoch().count();

  // Had the count not restarted, this line would rotate at once.
  writer.dispatch(LogLevel::info, text);
  EXPECT_FALSE(testing::fileExists(logFolder / laterName));
  // Together with the line above this makes 49 lines, or 1960 characters; the fiftieth, dispatched
  // on its own below, reaches 2000 and rotates.
  for (std::uint64_t i = 1; i < linesToReach(0) - 1; ++i) writer.dispatch(LogLevel::info, text);
  EXPECT_FALSE(testing::fileExists(logFolder / laterName));
  writer.dispatch(LogLevel::info, text);
  ASSERT_TRUE(testing::fileExists(logFolder / laterName));

  const auto archived = readLines(logFolder / laterName);
  // One set of three headers for both runs of lines: after the failed move the same file was
  // continued without new headers.
  EXPECT_EQ(archived.size(), 3 + linesToReach(headerSize) + linesToReach(0));
  EXPECT_EQ(testing::readText(logFolder / takenName), "someone else's\n");
}

}  // namespace
}  // namespace tovra
