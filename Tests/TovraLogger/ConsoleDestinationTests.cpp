#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "TovraLogger/ConsoleDestination.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;

// Everything the pipe holds now, without waiting.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

std::size_t countOf(const std::string& text, std::string_view fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// A standard output that nobody reads fills up after some 64 KB; from then on the lines are dropped
// instead of holding the logging thread, and their number is told once the console takes lines again.
TEST(ConsoleDestinationTest, AConsoleNobodyReadsDropsAndCountsLinesInsteadOfBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int total = 5000;
  const std::string line = "2025-05-09 14:03:12.345 [Info] > [Executable] " + std::string(80, 'x');
  {
    ConsoleDestination console(fds[1]);
    auto writing = std::async(std::launch::async, [&] {
      for (int i = 0; i < total; ++i) console.writeLine(line);
    });
    const bool finished = writing.wait_for(60s) == std::future_status::ready;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const std::string first = drain(fds[0]);
    ASSERT_TRUE(finished) << "the writer was held by the full console";
    writing.get();
    // The descriptor we were given is shared with whoever started us: its flags stay as they were.
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);

    console.writeLine("2025-05-09 14:03:13.000 [Info] > [Executable] after");
    const std::string second = drain(fds[0]);
    const std::size_t written = countOf(first, "\n");
    ASSERT_LT(written, static_cast<std::size_t>(total));
    EXPECT_EQ(first, [&] {
      std::string whole;
      for (std::size_t i = 0; i < written; ++i) whole += line + "\n";
      return whole;
    }()) << "lines are whole and in order";
    EXPECT_EQ(second, "2025-05-09 14:03:13.000 [Warning] > TovraLogWriter dropped " + std::to_string(total - written) +
                          " lines that the console did not take\n"
                          "2025-05-09 14:03:13.000 [Info] > [Executable] after\n");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tovra
