/*
 * Runs a NamedPipeStreamer against real FIFOs in a fresh temporary directory and checks what can
 * be seen from outside: the bytes a reader gets, what stream() returns and the lines it logs. The
 * fixture owns the directory and the reading descriptors, and a LogCapture made before the
 * streamer collects the lines, which are then filtered by the quoted path. Order matters: a reader
 * opened before create() lets the streamer's first open succeed, while without one the open fails
 * and chunks are dropped until a reader comes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Streaming/NamedPipeError.hpp"
#include "Streaming/NamedPipeStreamer.hpp"
#include "Support/LogCapture.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using tovra::testing::CapturedLine;
using tovra::testing::LogCapture;

// 512 floats are 2048 bytes, the size that the reads below spell out as a literal, so both must
// change together.
constexpr std::size_t chunkSamples = 512;
// Limits only how long a failing test waits; a passing one goes on as soon as its data or log line
// is there.
constexpr auto generousBound = 10s;

// Chunk k carries the samples k*512 ... k*512+511, exact in float, so a reader can tell every chunk
// apart and see any byte lost, doubled or shifted.
std::vector<float> countingChunk(std::size_t k) {
  std::vector<float> chunk(chunkSamples);
  // Chunk 1 holds 512 to 1023. A float holds whole numbers exactly up to 2^24, so the samples stay
  // distinct up to chunk 32767.
  for (std::size_t i = 0; i < chunkSamples; ++i) chunk[i] = static_cast<float>(k * chunkSamples + i);
  return chunk;
}

std::vector<char> bytesOf(const std::vector<float>& samples) {
  // The samples are compared as raw bytes in host order, so even a shift by one byte shows up.
  std::vector<char> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

bool readable(int fd, std::chrono::milliseconds bound) {
  pollfd entry{fd, POLLIN, 0};
  // poll() gives 0 when the bound passes and -1 on error, and both count as not readable. A
  // hang-up with nothing left to read sets no POLLIN, so it is not readable either.
  return ::poll(&entry, 1, static_cast<int>(bound.count())) == 1 && (entry.revents & POLLIN) != 0;
}

// Exactly n bytes from the reader, or nothing when they do not come within the bound.
std::optional<std::vector<char>> readExactly(int fd, std::size_t n) {
  std::vector<char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    if (!readable(fd, generousBound)) return std::nullopt;
    // A read may return fewer bytes than asked for, so each one continues at got and asks only for
    // the rest.
    const auto r = ::read(fd, bytes.data() + got, n - got);
    // Zero is the end of the stream and a negative value an error; either way the n bytes can no
    // longer be relied on to come.
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

// Everything the reader can get right now.
std::vector<char> drain(int fd) {
  std::vector<char> bytes;
  std::vector<char> buffer(64 * 1024);
  // Needs a non-blocking descriptor, as openReader() gives: an empty FIFO then ends the loop with
  // an error from read(). A blocking one would hang here while the streamer holds its end open.
  for (;;) {
    const auto r = ::read(fd, buffer.data(), buffer.size());
    if (r <= 0) break;
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + r);
  }
  return bytes;
}

void (*sigpipeDisposition())(int) {
  // With a null new action sigaction() only reports the current handler and changes nothing.
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler;
}

class NamedPipeStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tovra-pipe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/pipe";
    quoted_ = "\"" + path_ + "\"";
  }
  void TearDown() override {
    // Closes only what a test left open; closeReader() has already taken its descriptor off the
    // list.
    for (const int fd : readers_) ::close(fd);
    std::filesystem::remove_all(directory_);
  }

  // A FIFO left in place, as by an earlier run, so that a reader can be there before the streamer.
  void makeFIFO() { ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0) << std::strerror(errno); }

  // Opens the reading end the way the application does; never blocks.
  int openReader() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    readers_.push_back(fd);
    return fd;
  }
  void closeReader(int fd) {
    // The descriptor leaves the list before it is closed. If it stayed, TearDown() would close
    // that number again, by then perhaps in use for something else.
    std::erase(readers_, fd);
    ::close(fd);
  }

  // The streamer's lines about this test's pipe, in order, as "[Level] [Tag] message".
  std::vector<std::string> pipeLines(const LogCapture& capture) const {
    std::vector<std::string> lines;
    for (const auto& captured : capture.lines()) {
      // The quotes are part of the search text, so a longer path that merely begins with this one
      // does not match.
      if (captured.text.find(quoted_) != std::string::npos) {
        lines.push_back("[" + std::string(printedName(captured.level)) + "] " + captured.text);
      }
    }
    return lines;
  }

  // Builds the same form that pipeLines() returns, so a test can compare whole vectors and thereby
  // also catch extra, missing or reordered lines.
  static std::string line(LogLevel level, const std::string& message) {
    return "[" + std::string(printedName(level)) + "] [NamedPipe] " + message;
  }

  std::string directory_;
  std::string path_;
  std::string quoted_;
  // Reading ends opened by openReader() and not yet closed.
  std::vector<int> readers_;
};

TEST_F(NamedPipeStreamerTest, NewFIFOHasItsModeWhateverTheUmask) {
  // The mask 0 shows what a stricter one would hide: a FIFO made with 0644 would come out as 0600
  // under 077, but as 0644 under 0.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    // Takes away the FIFO of the round before, so that every round creates a new one; in the first
    // round there is nothing to remove.
    std::filesystem::remove(path_);
    // The umask belongs to the whole process, so it is put back right after create(), before an
    // assertion can leave the test.
    const mode_t previous = ::umask(mask);
    LogCapture capture;
    const auto streamer = NamedPipeStreamer::create(path_);
    ::umask(previous);

    struct stat status {};
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600U) << "umask " << std::oct << mask;
    EXPECT_EQ(streamer->path(), path_);
    // No reader is open, so the open fails with a warning, yet create() still returns a usable
    // streamer.
    const std::vector<std::string> expected{
        line(LogLevel::info, "Creating pipe " + quoted_),
        line(LogLevel::info, "Successfully created pipe " + quoted_),
        line(LogLevel::info, "Opening pipe " + quoted_),
        line(LogLevel::warning, "Failed to open pipe " + quoted_),
    };
    EXPECT_EQ(pipeLines(capture), expected);
  }
}

// A FIFO left readable by everyone (by an earlier version, say) is narrowed to its owner.
TEST_F(NamedPipeStreamerTest, OwnExistingFIFOIsUsedAgainNarrowedToItsOwner) {
  // With a usual umask such as 022 the FIFO would start as 0644; a zero mask keeps the full 0666
  // that has to be narrowed.
  const mode_t previous = ::umask(0);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0);
  ::umask(previous);
  // The reader must be there before create(), or the first open would fail and the chunk below
  // would be dropped.
  const int reader = openReader();

  LogCapture capture;
  const auto streamer = NamedPipeStreamer::create(path_);
  struct stat status {};
  ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  // A FIFO that was already there is logged with the same line as a new one.
  EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::namedPipe, "Successfully created pipe " + quoted_), 1U);
  EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::namedPipe, "Successfully opened pipe " + quoted_), 1U);

  const auto chunk = countingChunk(1);
  EXPECT_EQ(streamer->stream(chunk), std::nullopt);
  EXPECT_EQ(readExactly(reader, chunk.size() * sizeof(float)), bytesOf(chunk));
}

// Each case plants something at the path, notes its state and expects create() to throw and leave
// the planted thing, the target of a link and the SIGPIPE handler as they were.
TEST_F(NamedPipeStreamerTest, AnythingButOurOwnFIFOIsRefusedAndLeftAlone) {
  const std::string target = directory_ + "/target";
  const std::string ownFIFO = directory_ + "/own-fifo";
  ASSERT_EQ(::mkfifo(ownFIFO.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases{
      {"regular file", [](const std::string& p) { std::ofstream(p) << "original"; }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"link to a file",
       [&](const std::string& p) {
         std::ofstream(target) << "original";
         std::filesystem::create_symlink(target, p);
       }},
      {"link to our own FIFO", [&](const std::string& p) { std::filesystem::create_symlink(ownFIFO, p); }},
      {"FIFO of another user",
       [](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << "needs to run as root";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a directory, hence remove_all(). On a link it removes the link
    // and not what it points to, so ownFIFO survives.
    std::filesystem::remove_all(path_);
    // Only one case makes the target; removing it here makes the exists() check further down skip
    // the others.
    std::filesystem::remove(target);
    c.make(path_);
    struct stat before {};
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
    ::signal(SIGPIPE, SIG_DFL);

    LogCapture capture;
    try {
      [[maybe_unused]] const auto streamer = NamedPipeStreamer::create(path_);
      // Reached only when create() returns instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& error) {
      EXPECT_EQ(platform::errorCase<NamedPipeError>(error.code()), NamedPipeError::failedToCreate);
      EXPECT_STREQ(error.what(), "Failed to create named pipe");
    }
    // The refusal comes after the first line and before any line about success or opening.
    const std::vector<std::string> expected{line(LogLevel::info, "Creating pipe " + quoted_)};
    EXPECT_EQ(pipeLines(capture), expected);
    // A streamer that is created sets SIGPIPE to ignored for the whole process; a refused one must
    // not. The handler is reset before each case because an earlier streamer may have changed it.
    EXPECT_EQ(sigpipeDisposition(), SIG_DFL);

    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    // st_mode holds the file type as well as the permissions, so this also notices a planted entry
    // replaced by a FIFO.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(std::filesystem::file_size(target), std::string("original").size());
    }
    struct stat linked {};
    ASSERT_EQ(::lstat(ownFIFO.c_str(), &linked), 0);
    // A streamer narrows the FIFO it uses to 0600, so following the link would show here as a
    // changed mode.
    EXPECT_EQ(linked.st_mode & 07777, 0644U) << "a mode was set through the link";
  }
}

// Without a reader each chunk would repeat three lines; only the first chunk of the run writes
// them, and the run's end says how many chunks it dropped.
TEST_F(NamedPipeStreamerTest, DropsChunksUntilAReaderComesAndWritesFromTheChunkAfterTheOpen) {
  LogCapture capture;
  const auto streamer = NamedPipeStreamer::create(path_);
  // This warning comes from create() and belongs to no run, which is why chunk 0 below still
  // writes the same line again.
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::namedPipe, "Failed to open pipe " + quoted_), 1U);

  const auto invalidFD = line(LogLevel::warning, "Failed to send data through " + quoted_ +
                                                     " due to invalid FD. Skipping it and reopening the pipe...");
  const auto opening = line(LogLevel::info, "Opening pipe " + quoted_);
  const std::vector<std::vector<std::string>> expectedPerChunk{
      {invalidFD, opening, line(LogLevel::warning, "Failed to open pipe " + quoted_)},
      {},
      {},
  };
  for (std::size_t k = 0; k < expectedPerChunk.size(); ++k) {
    // Clearing before each chunk makes the comparison cover the lines of that chunk alone.
    capture.clear();
    EXPECT_EQ(streamer->stream(countingChunk(k)), std::nullopt);
    EXPECT_EQ(pipeLines(capture), expectedPerChunk[k]) << "chunk " << k;
  }

  const int reader = openReader();
  capture.clear();
  // This chunk finds the reader and makes the open succeed, but is itself dropped. There is no
  // "Opening pipe" line, because chunk 0 already wrote that kind in this run.
  EXPECT_EQ(streamer->stream(countingChunk(3)), std::nullopt);
  const std::vector<std::string> opened{line(LogLevel::info, "Successfully opened pipe " + quoted_)};
  EXPECT_EQ(pipeLines(capture), opened);
  EXPECT_FALSE(readable(reader, 0ms)) << "the chunk that made the open must be dropped";

  capture.clear();
  const auto fifth = countingChunk(4);
  const auto sixth = countingChunk(5);
  EXPECT_EQ(streamer->stream(fifth), std::nullopt);
  EXPECT_EQ(streamer->stream(sixth), std::nullopt);
  // The run consists of chunks 0 to 3, the one that made the open included, hence 4. The first
  // chunk written ends the run and logs the count.
  const std::vector<std::string> resumed{
      line(LogLevel::warning, "Dropped 4 chunks for pipe " + quoted_ + " before writing resumed")};
  EXPECT_EQ(pipeLines(capture), resumed) << "the end of the run, then nothing for a written chunk";
  EXPECT_EQ(readExactly(reader, 2048), bytesOf(fifth));
  EXPECT_EQ(readExactly(reader, 2048), bytesOf(sixth));
}

TEST_F(NamedPipeStreamerTest, ReaderThatLeavesGivesBrokenPipeOncePerRunAndOneThatReturnsIsWrittenThroughTheSameDescriptor) {
  ::signal(SIGPIPE, SIG_DFL);
  makeFIFO();
  int reader = openReader();
  LogCapture capture;
  const auto streamer = NamedPipeStreamer::create(path_);
  // Writing to a FIFO without a reader raises SIGPIPE, whose default action ends the process;
  // ignored, it becomes an error that stream() can return.
  EXPECT_EQ(sigpipeDisposition(), SIG_IGN);

  // Every chunk gets a new number, so a dropped one that turned up later would not match what the
  // reader expects.
  std::size_t next = 0;
  const auto first = countingChunk(next++);
  EXPECT_EQ(streamer->stream(first), std::nullopt);
  EXPECT_EQ(readExactly(reader, 2048), bytesOf(first));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    closeReader(reader);
    capture.clear();
    // Only the first chunk of a run returns the error. With the five silent repeats that makes the
    // 6 dropped chunks of the line expected below.
    EXPECT_EQ(streamer->stream(countingChunk(next++)), NamedPipeError::brokenPipe);
    for (int repeat = 0; repeat < 5; ++repeat) {
      EXPECT_EQ(streamer->stream(countingChunk(next++)), std::nullopt) << "repeats are dropped silently";
    }

    // The writing end stayed open while no reader was there, so the next chunk goes through at
    // once, unlike after a failed open, where the chunk that opens the pipe is lost.
    reader = openReader();
    const auto resumed = countingChunk(next++);
    EXPECT_EQ(streamer->stream(resumed), std::nullopt);
    EXPECT_EQ(readExactly(reader, 2048), bytesOf(resumed));
    const std::vector<std::string> expected{
        line(LogLevel::warning, "Dropped 6 chunks for pipe " + quoted_ + " before writing resumed")};
    EXPECT_EQ(pipeLines(capture), expected);
  }
  // The capture was cleared at the start of the last run, so this covers that run.
  EXPECT_EQ(capture.count(LogLevel::info, TovraProcess::namedPipe, "Opening pipe " + quoted_), 0U)
      << "writing must resume without a new open";
}

TEST_F(NamedPipeStreamerTest, FullFIFOReportsOncePerRunOfFullWrites) {
  makeFIFO();
  const int reader = openReader();
  // With pages of 4096 bytes two chunks of 2048 fit and the third finds the FIFO full. Larger
  // pages round the size up, so the test asks only for at least one accepted chunk.
  ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);  // a small FIFO fills after a few chunks
  const auto streamer = NamedPipeStreamer::create(path_);

  std::vector<char> written;
  std::size_t next = 0;
  // Writes until the FIFO is full; returns the number of chunks written before that.
  const auto fill = [&] {
    std::size_t accepted = 0;
    // The limit of 1000 ends the loop even if a full FIFO is never reported.
    for (; accepted < 1000; ++accepted) {
      const auto chunk = countingChunk(next++);
      const auto error = streamer->stream(chunk);
      if (error) {
        EXPECT_EQ(error, NamedPipeError::bufferIsFull);
        break;
      }
      const auto bytes = bytesOf(chunk);
      // Only accepted chunks are noted, so comparing this with the drained bytes shows that no
      // part of a refused chunk got in.
      written.insert(written.end(), bytes.begin(), bytes.end());
    }
    // These chunks are dropped too, though the result is the same as for a written one; only the
    // first full write of a run is reported.
    for (int k = 0; k < 20; ++k) EXPECT_EQ(streamer->stream(countingChunk(next++)), std::nullopt) << "full write " << k;
    return accepted;
  };

  EXPECT_GE(fill(), 1U);
  // Draining also makes room again, without which the second fill() could not write the chunk that
  // ends the run.
  EXPECT_EQ(drain(reader), written);
  written.clear();
  EXPECT_GE(fill(), 1U) << "a successful write ends the run; the next run reports again";
  EXPECT_EQ(drain(reader), written);
}

// The count lines of this test's pipe, as their counts.
std::vector<long long> countsIn(const std::vector<CapturedLine>& lines, const std::string& quoted,
                                const std::string& interval) {
  // A line counts only if it is an info line with exactly this head and tail; what lies between is
  // the number, 1536 for "Streamed 1536 samples through pipe". The interval is passed as text
  // because it has to match its printed form, such as "1.0" or "0.02".
  std::vector<long long> counts;
  const std::string head = "[NamedPipe] Streamed ";
  const std::string tail = " samples through pipe " + quoted + " in the past " + interval + " seconds";
  for (const auto& l : lines) {
    // The length check comes before the tail comparison and keeps the subtractions of unsigned
    // sizes from wrapping on a short line.
    if (l.level != LogLevel::info || l.text.rfind(head, 0) != 0 || l.text.size() < head.size() + tail.size() ||
        l.text.compare(l.text.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    const auto number = l.text.substr(head.size(), l.text.size() - head.size() - tail.size());
    counts.push_back(std::stoll(number));
  }
  return counts;
}

// Polls the log until the condition holds; false when the bound passes first.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + generousBound;
  // The condition is tested before the clock, so one that already holds returns true without a
  // sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(NamedPipeStreamerTest, LogsTheStreamedSampleCountEveryInterval) {
  makeFIFO();
  const int reader = openReader();
  LogCapture capture;
  const auto streamer = NamedPipeStreamer::create(path_, std::chrono::duration<double>(1.0));
  // Waiting for a count of 0 first shows that an interval without any chunk is logged too.
  ASSERT_TRUE(capture.waitFor("Streamed 0 samples through pipe " + quoted_ + " in the past 1.0 seconds", generousBound));

  for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(streamer->stream(countingChunk(k)), std::nullopt);
  ASSERT_EQ(streamer->stream({}), std::nullopt);  // an empty write counts nothing
  // The chunks may fall into two intervals and so be split over several lines; only the sum of
  // 1536 is certain.
  EXPECT_TRUE(eventually([&] {
    long long sum = 0;
    for (const auto n : countsIn(capture.lines(), quoted_, "1.0")) sum += n;
    return sum == 3 * 512;
  }));
  EXPECT_EQ(drain(reader).size(), 3U * 2048U);
}

TEST_F(NamedPipeStreamerTest, StreamerThatIsLetGoClosesItsDescriptorAndStopsCounting) {
  makeFIFO();
  const int reader = openReader();
  LogCapture capture;
  auto streamer = NamedPipeStreamer::create(path_, std::chrono::duration<double>(0.02));
  ASSERT_EQ(streamer->stream(countingChunk(0)), std::nullopt);
  // Counting has to be seen at work first, or the silence checked at the end would prove nothing.
  ASSERT_TRUE(eventually([&] { return !countsIn(capture.lines(), quoted_, "0.02").empty(); }));
  streamer.reset();

  // Bytes written before the close stay in the FIFO, and the end of the stream shows only once
  // they have been read.
  EXPECT_EQ(readExactly(reader, 2048), bytesOf(countingChunk(0)));
  // The end of the stream shows that the last writer closed its end.
  pollfd entry{reader, POLLIN, 0};
  // Any event will do here: a closed writer may be reported as a hang-up without POLLIN, which
  // readable() would take for no data.
  ASSERT_EQ(::poll(&entry, 1, 10000), 1);
  char byte = 0;
  // A writer that was still open would give -1 on this non-blocking descriptor instead of 0.
  EXPECT_EQ(::read(reader, &byte, 1), 0);

  capture.clear();
  // Ten intervals of 20 ms, time enough for a count that still ran to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(countsIn(capture.lines(), quoted_, "0.02").empty());
}

}  // namespace
}  // namespace tovra
