/*
 * Eight threads log numbered lines through one logger while another thread keeps creating and
 * dropping captures. The log is then read back from the archive, the current file and the console.
 * Each line can be rebuilt from its thread and index, so RecordTally can tell lost, repeated,
 * reordered and damaged lines apart. Whatever is not such a line is kept as a stray and compared
 * with the expected headers and notices.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "LoggerFixture.hpp"
#include "Support/LogCapture.hpp"
#include "TovraLogger/RotatingFileDestination.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using testing::readLines;
using testing::rests;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2000;

// Lengths vary per line, so a line torn apart or mixed with another one no longer matches its own.
std::string messageFor(int thread, int index) {
  // Thread 1 at index 2 gets (14 + 13) % 89 = 27 letters 'b'. The padding can be empty, as for
  // thread 0 at index 0, and the letter stays within a to z only up to 26 threads.
  const auto padding = static_cast<std::size_t>((index * 7 + thread * 13) % 89);
  return "t" + std::to_string(thread) + " i" + std::to_string(index) + " " +
         std::string(padding, static_cast<char>('a' + thread));
}

// Collects the records of a list of rests: each must be whole, at most once, in each thread's order.
struct RecordTally {
  std::map<std::pair<int, int>, int> seen;
  // Starts at -1 so that index 0 counts as an advance. The parentheses matter: braces would make a
  // vector of the two values.
  std::vector<int> lastIndex = std::vector<int>(kThreads, -1);
  std::vector<std::string> strays;
  bool inOrder = true;

  void add(const std::vector<std::string>& lines) {
    static const std::regex record(R"(^\[Info\] > \[NamedPipe\] t(\d+) i(\d+) [a-z]*$)");
    for (const auto& rest : lines) {
      std::smatch match;
      if (!std::regex_match(rest, match, record)) {
        strays.push_back(rest);
        continue;
      }
      const int thread = std::stoi(match[1]);
      const int index = std::stoi(match[2]);
      // The bounds come first because thread indexes lastIndex below. Rebuilding the message then
      // exposes wrong padding that the pattern alone would accept.
      if (thread >= kThreads || index >= kLinesPerThread ||
          rest != "[Info] > [NamedPipe] " + messageFor(thread, index)) {
        strays.push_back(rest);
        continue;
      }
      ++seen[{thread, index}];
      // Once false it stays false. A gap passes here and shows up in the size of seen instead.
      inOrder = inOrder && index > lastIndex[static_cast<std::size_t>(thread)];
      lastIndex[static_cast<std::size_t>(thread)] = index;
    }
  }

  void expectEveryRecordOnce() const {
    // 16000 distinct keys mean that nothing was lost, and a count of 1 for each that nothing was
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "t" << key.first << " i" << key.second;
    EXPECT_TRUE(inOrder);
  }
};

using ConcurrentLoggingTest = testing::LoggerFixture;

TEST_F(ConcurrentLoggingTest, LinesStayWholeAndNoneIsLostAcrossARotation) {
  if (!testing::supportsUserAttributes(logFolder.path())) GTEST_SKIP() << "no user extended attributes here";
  TovraLogger logger(consoleFd());  // the shipped maximum: these lines cross it once
  logger.setLogPath(logFolder.path());

  std::atomic<bool> logging{true};
  // Destinations come and go while others log, as test captures do.
  std::thread changer([&] {
    while (logging) {
      testing::LogCapture capture(logger);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesPerThread; ++i) logger.log(messageFor(t, i), LogLevel::info, TovraProcess::namedPipe);
    });
  }
  // The writers are joined first, so captures change for as long as lines are logged. The flag
  // must be cleared before the changer is joined, or its loop would never end.
  for (auto& thread : threads) thread.join();
  logging = false;
  changer.join();

  const auto archives = testing::archiveNames(logFolder.path());
  ASSERT_EQ(archives.size(), 1U);
  const auto archived = readLines(logFolder / archives[0]);
  const auto current = readLines(logFile());
  // The archive reaches the maximum with its last line and is below it without that line, so the
  // line that crosses the limit still belongs to the old file.
  EXPECT_GE(testing::countedCharacters(archived), RotatingFileDestination::Constants::maximumSize);
  EXPECT_LT(testing::countedCharacters(archived) - archived.back().size(),
            RotatingFileDestination::Constants::maximumSize);

  RecordTally file;
  // The archive goes first, so the order check runs across the rotation as one sequence.
  file.add(rests(archived));
  file.add(rests(current));
  file.expectEveryRecordOnce();
  const auto headers = headerRests("writing", logFile());
  EXPECT_EQ(file.strays, (std::vector<std::string>{headers[0], headers[1], headers[2], headers[0], headers[1],
                                                   headers[2]}));

  RecordTally console;
  console.add(rests(consoleLines()));
  console.expectEveryRecordOnce();
  // The console shows only the third header line, once for each file, with the rotation notice
  // between them.
  EXPECT_EQ(console.strays,
            (std::vector<std::string>{headers[2], "[Info] > Rotated file " + logFile() + " to " + (logFolder / archives[0]),
                                      headers[2]}));
}

}  // namespace
}  // namespace tovra
