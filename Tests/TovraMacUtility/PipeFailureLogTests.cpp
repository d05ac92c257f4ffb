/*
 * Checks how a PipeFailureLog thins out repeated failure lines. A run starts with a dropped chunk
 * and ends with a written one; within it shouldLog() tells the caller whether a line of some kind
 * is still due, while the log writes the count lines itself. Time moves only when a test moves it,
 * so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Streaming/PipeFailureLog.hpp"
#include "Support/LogCapture.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using Line = PipeFailureLog::Line;
using tovra::testing::LogCapture;

// A run of failures on a clock the test moves: the first line of each kind, then only counts.
class PipeFailureLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    for (const auto& line : capture_.lines()) result.push_back(line.text);
    return result;
  }

  LogCapture capture_;
  std::chrono::steady_clock::time_point now_{};
  // Reads now_ through this at each call, so now_ is declared, and thereby initialised, before it.
  PipeFailureLog log_{"/tmp/pipe", 30s, [this] { return now_; }};
};

TEST_F(PipeFailureLogTest, OutsideARunEveryLineIsWritten) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log_.shouldLog(Line::opening));
  log_.chunkWritten();
  EXPECT_TRUE(texts().empty()) << "a written chunk outside a run says nothing";
}

TEST_F(PipeFailureLogTest, WithinARunEachKindIsWrittenOnceAndTheEndCountsTheChunks) {
  const std::vector<Line> perChunk{Line::invalidDescriptor, Line::opening, Line::openFailed};
  for (int chunk = 0; chunk < 10; ++chunk) {
    log_.chunkDropped();
    // All three kinds pass for chunk 0 and none of them for chunks 1 to 9.
    for (const auto line : perChunk) EXPECT_EQ(log_.shouldLog(line), chunk == 0) << "chunk " << chunk;
  }
  log_.chunkDropped();
  EXPECT_TRUE(log_.shouldLog(Line::brokenPipe)) << "a new kind within the run is written once";
  EXPECT_FALSE(log_.shouldLog(Line::brokenPipe));
  EXPECT_EQ(log_.droppedChunks(), 11U);

  log_.chunkWritten();
  EXPECT_EQ(texts(), std::vector<std::string>{"[NamedPipe] Dropped 11 chunks for pipe \"/tmp/pipe\" before writing resumed"});
  EXPECT_EQ(log_.droppedChunks(), 0U);

  log_.chunkDropped();
  EXPECT_TRUE(log_.shouldLog(Line::brokenPipe)) << "the next run writes its first lines again";
}

TEST_F(PipeFailureLogTest, ALongRunCountsEveryIntervalAndARunOfOneChunkAddsNoCount) {
  log_.chunkDropped();
  log_.chunkWritten();
  EXPECT_TRUE(texts().empty()) << "one dropped chunk said all with its own line";

  // 94 chunks a second for 65 seconds.
  for (int tick = 0; tick < 65 * 94; ++tick) {
    log_.chunkDropped();
    // One step is 10638297 ns, rounded down, so 2820 steps fall just short of 30 s. Chunk 2822,
    // after 2821 steps, is the first past it and gives the first count. The next interval starts
    // there, and 2821 more chunks give 5643; a third count would need chunk 8464, but only 6110
    // come.
    now_ += std::chrono::nanoseconds(1s) / 94;
  }
  const std::string head = "[NamedPipe] Dropped ";
  const std::string stillFailing = " chunks for pipe \"/tmp/pipe\" so far; the pipe still fails";
  const auto lines = texts();
  ASSERT_EQ(lines.size(), 2U) << "one count line every 30 seconds";
  EXPECT_EQ(lines[0], head + "2822" + stillFailing);
  EXPECT_EQ(lines[1], head + "5643" + stillFailing);
  log_.chunkWritten();
  EXPECT_EQ(texts().back(), head + std::to_string(65 * 94) + " chunks for pipe \"/tmp/pipe\" before writing resumed");
}

}  // namespace
}  // namespace tovra
