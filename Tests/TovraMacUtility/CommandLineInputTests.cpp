/*
 * Checks how LineReader cuts the bytes of a pipe into lines and how CommandLoop turns such lines
 * into handler calls. InputPipe writes the input from a second thread while the code under test
 * reads the other end, so a case can choose where the input is split, how long it pauses and
 * whether it ends. The table tests go through readAll, which gathers the lines and the count of
 * dropped ones. The loop tests go through runLoop, which leaves its results in the fixture's
 * handler and exitStatuses.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CommandLine/CommandLoop.hpp"
#include "CommandLine/LineReader.hpp"
#include "CommandLineRecordingHandler.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using testing::HandledCall;
using testing::RecordingCommandHandler;

// A pipe whose writing end is fed by a thread of its own, so that input larger than the pipe's
// capacity cannot block the test.
class InputPipe {
 public:
  InputPipe() {
    int fds[2];
    // An inherited copy of the writing end would hold back the end of input, so neither descriptor
    // passes to a program started by exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
  ~InputPipe() {
    // Closing the reading end first ends a writer that nobody reads any more.
    ::close(readFd_);
    // The thread uses writeFd_ and this, so it has to be over before the descriptor is closed and
    // the members go away.
    if (writer_.joinable()) writer_.join();
    closeWriter();
  }
  // A copy would close the same descriptors a second time.
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  int readFd() const { return readFd_; }

  // Writes the pieces one after the other (with a pause between them), then closes the pipe when
  // asked to.
  void feed(std::vector<std::string> pieces, bool closeAfter = true, std::chrono::milliseconds pause = 0ms) {
    // The thread owns the pieces, so the caller's vector may go at once, but the pipe itself must
    // stay in place. Call feed again only after a join: assigning to a std::thread that is still
    // joinable ends the program.
    writer_ = std::thread([this, pieces = std::move(pieces), closeAfter, pause] {
      // A write to a closed reader then fails with EPIPE instead of ending the test program.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      for (const auto& piece : pieces) {
        std::string_view rest = piece;
        // A write may take only part of the data, so the rest is offered again. An empty piece
        // writes nothing and serves only for the pause after it.
        while (!rest.empty()) {
          const ssize_t n = ::write(writeFd_, rest.data(), rest.size());
          if (n <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (pause > 0ms) std::this_thread::sleep_for(pause);
      }
      if (closeAfter) closeWriter();
    });
  }
  void join() {
    if (writer_.joinable()) writer_.join();
  }
  void closeWriter() {
    // The exchange hands the descriptor to one caller only, so the writer thread, a test and the
    // destructor may all call this and it is still closed once.
    const int fd = writeFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  int readFd_ = -1;
  std::atomic<int> writeFd_{-1};
  std::thread writer_;
};

struct ReadResult {
  std::vector<std::string> lines;
  std::size_t discarded = 0;
};

// Reads on the calling thread until the end of input. This ends because feed closes the pipe after
// the last piece.
ReadResult readAll(std::vector<std::string> pieces, std::size_t maximumLineLength = LineReader::Constants::maximumLineLength) {
  InputPipe pipe;
  pipe.feed(std::move(pieces));
  LineReader reader(pipe.readFd(), maximumLineLength);
  ReadResult result;
  while (auto line = reader.nextLine()) result.lines.push_back(std::move(*line));
  // Taken after the loop, so an overlong last line without a line end is counted too.
  result.discarded = reader.discardedLineCount();
  // The end stays the end.
  EXPECT_FALSE(reader.nextLine().has_value());
  return result;
}

TEST(CommandLineLineReader, SplitsLinesAndRemovesTheirLineEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::vector<std::string> lines;
  };
  // Only one CR directly before an LF belongs to the line end: "\r\r\n" leaves "\r", and "c\r" at
  // the end of input keeps its CR. A final LF starts no further line, so "\n\n" gives two empty
  // lines, not three. The NUL case passes its length of 10 because a string built from the bare
  // literal would stop at the first NUL.
  const std::vector<Case> cases{
      {"nothing", {}, {}},
      {"line feed", {"status\nstop\n"}, {"status", "stop"}},
      {"carriage return and line feed", {"status\r\nstop\r\n"}, {"status", "stop"}},
      {"no final line end", {"status\nexit"}, {"status", "exit"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"lone carriage returns stay", {"a\rb\n\r\r\n", "c\r"}, {"a\rb", "\r", "c\r"}},
      {"NUL inside", {std::string("sta\0tus\n\0\n", 10)}, {std::string("sta\0tus", 7), std::string("\0", 1)}},
      {"invalid UTF-8", {"\xff\xfe\xc3\n\xed\xa0\x80\n"}, {"\xff\xfe\xc3", "\xed\xa0\x80"}},
      {"one byte at a time", {"s", "t", "o", "p", "\r", "\n", "e"}, {"stop", "e"}},
      {"line end split from its CR", {"status\r", "\nstop"}, {"status", "stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = readAll(c.input);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.discarded, 0u);
  }
}

TEST(CommandLineLineReader, SkipsLinesOverTheMaximumWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::vector<std::string> lines;
    std::size_t discarded;
  };
  // With a maximum of 8 bytes per line.
  const std::vector<Case> cases{
      {"at the maximum", {"12345678\n"}, {"12345678"}, 0},
      {"at the maximum with CR LF", {"12345678\r\n"}, {"12345678"}, 0},
      {"one over", {"123456789\nstop\n"}, {"stop"}, 1},
      {"one over before CR LF", {"123456789\r\nstop\n"}, {"stop"}, 1},
      {"over across reads", {"1234", "5678", "9abc", "\nstop\n"}, {"stop"}, 1},
      {"over without a final line end", {"stop\n123456789"}, {"stop"}, 1},
      {"maximum plus CR at the end of input", {"12345678\r"}, {}, 1},
      {"two long lines", {"123456789\n123456789\nok\n"}, {"ok"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line end does not count towards the 8 bytes, so "12345678\r\n" fits. Without the LF the
    // CR is content, which makes "12345678\r" 9 bytes long and drops it. A line that has reached 8
    // bytes plus a CR can therefore be judged only by what follows.
    const auto result = readAll(c.input, 8);
    EXPECT_EQ(result.lines, c.lines);
    EXPECT_EQ(result.discarded, c.discarded);
  }
}

TEST(CommandLineLineReader, TenMegabyteLineIsDroppedAndTheNextLineStillArrives) {
  const std::string huge(10 * 1024 * 1024, 'x');
  const std::string atLimit(LineReader::Constants::maximumLineLength, 'y');
  // The long line is 10,485,760 bytes and its LF comes in the next piece, so the reader has to
  // keep skipping across many reads. The last line has exactly the maximum length and must come
  // through unchanged.
  const auto result = readAll({"status\n", huge, "\nstatus\n", atLimit, "\n"});
  ASSERT_EQ(result.lines.size(), 3u);
  EXPECT_EQ(result.lines[0], "status");
  EXPECT_EQ(result.lines[1], "status");
  EXPECT_EQ(result.lines[2], atLimit);
  EXPECT_EQ(result.discarded, 1u);
}

TEST(CommandLineLineReader, WaitsOnANonBlockingDescriptorInsteadOfEnding) {
  InputPipe pipe;
  const int flags = ::fcntl(pipe.readFd(), F_GETFL);
  // Only the reading end becomes non-blocking; the writer still blocks when the pipe is full.
  ASSERT_EQ(::fcntl(pipe.readFd(), F_SETFL, flags | O_NONBLOCK), 0);
  // The data arrives only after the reader has found the pipe empty.
  pipe.feed({"", "status\n"}, true, 50ms);
  LineReader reader(pipe.readFd());
  // Reading on another thread lets the test put a limit on the wait.
  auto line = std::async(std::launch::async, [&] { return reader.nextLine(); });
  ASSERT_EQ(line.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(line.get(), std::optional<std::string>("status"));
}

// An empty handler is needed because SIG_IGN would discard the signal without interrupting the
// read.
extern "C" void ignoreSignal(int) {}

TEST(CommandLineLineReader, InterruptedReadGoesOn) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  InputPipe pipe;
  LineReader reader(pipe.readFd());
  // pthread_kill needs the id of the reading thread, which std::async does not give out, so the
  // thread reports it itself.
  std::promise<pthread_t> readerThread;
  auto line = std::async(std::launch::async, [&] {
    readerThread.set_value(pthread_self());
    return reader.nextLine();
  });
  const pthread_t thread = readerThread.get_future().get();
  // The pipe is still empty during these 50 ms, so the reader is blocked when signals arrive.
  // Several are sent because the first may come before the read has begun.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    ::pthread_kill(thread, SIGUSR1);
  }
  // The pipe stays open, so the reader can finish in time only by returning the line, not by
  // meeting the end of input.
  pipe.feed({"status\n"}, false);
  const auto ready = line.wait_for(5s);
  pipe.closeWriter();  // lets a reader that is still blocked finish before the assertions
  ASSERT_EQ(ready, std::future_status::ready);
  EXPECT_EQ(line.get(), std::optional<std::string>("status"));
  ::sigaction(SIGUSR1, &previous, nullptr);
}

class CommandLineLoop : public ::testing::Test {
 protected:
  // Runs a loop over the pieces until it returns; false when it did not return in time.
  bool runLoop(std::vector<std::string> pieces) {
    pipe.feed(std::move(pieces));
    CommandLoop::Options options;
    // Records the status instead of ending the test program.
    options.exit = [this](int status) { exitStatuses.push_back(status); };
    CommandLoop loop(pipe.readFd(), handler, std::move(options));
    auto done = std::async(std::launch::async, [&] { loop.run(); });
    const bool finished = done.wait_for(10s) == std::future_status::ready;
    // Gives a loop still waiting for input its end, so that the wait below can return.
    if (!finished) pipe.closeWriter();
    // The thread uses the local loop by reference and fills handler and exitStatuses, so it must
    // be over before they are read or the loop is destroyed.
    done.wait();
    return finished;
  }

  InputPipe pipe;
  RecordingCommandHandler handler;
  std::vector<int> exitStatuses;
};

TEST_F(CommandLineLoop, HandlesLinesInOrderAndStopsReadingAtExit) {
  // "bogus" and the empty line leave no call, and "stop now" still stops. The escaped blank keeps
  // "My Mic" one argument. "exit 3" reports status 0, and the "status" after it is never handled.
  ASSERT_TRUE(runLoop({"status\r\nbogus\n\nstop now\r\n", "getDevices\nstart ca My\\ Mic\nexit 3\nstatus\n"}));
  const std::vector<HandledCall> expected{
      {HandledCall::Type::sendStatus},
      {HandledCall::Type::stopCapture},
      {HandledCall::Type::sendDeviceList},
      {HandledCall::Type::startCapture, SystemAudioCaptureKind::coreAudioTap, "My Mic"},
  };
  EXPECT_EQ(handler.calls, expected);
  EXPECT_EQ(exitStatuses, std::vector<int>{0});
}

TEST_F(CommandLineLoop, ReturnsAtTheEndOfInput) {
  ASSERT_TRUE(runLoop({"status"}));
  EXPECT_EQ(handler.calls, std::vector<HandledCall>{{HandledCall::Type::sendStatus}});
  EXPECT_TRUE(exitStatuses.empty());
}

TEST_F(CommandLineLoop, HugeLineIsIgnoredAndTheNextCommandWorks) {
  // If the long line were cut short instead of dropped, its start would still read as "status" and
  // record a sendStatus call.
  ASSERT_TRUE(runLoop({"status " + std::string(10 * 1024 * 1024, 's') + "\r\n", "stop\n"}));
  EXPECT_EQ(handler.calls, std::vector<HandledCall>{{HandledCall::Type::stopCapture}});
}

}  // namespace
}  // namespace tovra
