/*
 * Launches the built utility as a child process and judges its command line and standard-input
 * commands from outside, by exit status, signal and printed text. A test builds its arguments with
 * withLogPath and starts a UtilityProcess. Where the full program runs, it passes expectStartedUp
 * before writing the first command or closing the input. Normal ends go through expectExited. The
 * fixture's log folder is made before each test and removed after it.
 */
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Support/UtilityProcess.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using testing::ExitStatus;
using testing::UtilityProcess;

// Compared byte for byte with standard output, so the spacing and the empty last line count.
constexpr std::string_view helpScreen =
    "USAGE: tovra-mac-utility [--log-path <log-path>]\n"
    "\n"
    "OPTIONS:\n"
    "  --log-path <log-path>   Path to the log files.\n"
    "  -h, --help              Show help information.\n"
    "\n";

std::string usageError(std::string_view description) {
  return "Error: " + std::string(description) +
         "\nUsage: tovra-mac-utility [--log-path <log-path>]\n"
         "  See 'tovra-mac-utility --help' for more information.\n";
}

// Every run gets a log folder of its own, so nothing is written to the user's documents folder.
class CommandLineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-cli-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    logFolder = pattern;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(logFolder, ignored);
  }

  std::vector<std::string> withLogPath(std::vector<std::string> arguments = {}) const {
    // The log option goes in front, so the argument under test comes last: {"--x"} becomes
    // --log-path, the folder, --x.
    arguments.insert(arguments.begin(), {"--log-path", logFolder.string()});
    return arguments;
  }

  // Every run of the full program waits for this before letting the utility go: the command it
  // launches at start-up to end the other instances could otherwise outlive it and end the
  // utility of the next test.
  static void expectStartedUp(UtilityProcess& utility) {
    ASSERT_TRUE(utility.waitForStartUp()) << "no start-up, or its command did not end in time";
  }

  static void expectExited(const std::optional<ExitStatus>& status, int code) {
    // The ASSERT leaves only this helper, which keeps the lines below from reading an empty
    // optional; the calling test goes on.
    ASSERT_TRUE(status.has_value()) << "the utility did not end in time";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, code);
  }

  std::filesystem::path logFolder;
};

TEST_F(CommandLineEndToEnd, HelpPrintsTheHelpScreenAndEndsWithZero) {
  for (const std::string option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    UtilityProcess utility(withLogPath({option}));
    expectExited(utility.waitForExit(), 0);
    EXPECT_EQ(utility.standardOutput(), helpScreen);
    EXPECT_EQ(utility.standardError(), "");
  }
}

TEST_F(CommandLineEndToEnd, BadCommandLineEndsWith64BeforeAnythingIsLogged) {
  struct Case {
    std::vector<std::string> arguments;
    std::string description;
  };
  // The second case does without withLogPath, because that would give the option the value it has
  // to lack.
  const std::vector<Case> cases{
      {withLogPath({"--x"}), "Unknown option '--x'"},
      {{"--log-path"}, "Missing value for '--log-path <log-path>'"},
      {withLogPath({"foo"}), "Unexpected argument 'foo'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    UtilityProcess utility(c.arguments);
    expectExited(utility.waitForExit(), 64);
    EXPECT_EQ(utility.standardError(), usageError(c.description));
    EXPECT_EQ(utility.standardOutput(), "");
  }
  // Two of the cases named this folder correctly, yet the bad argument after it ended the run
  // before a log file was made.
  EXPECT_TRUE(std::filesystem::is_empty(logFolder));
}

TEST_F(CommandLineEndToEnd, LogsVersionAndBuildDate) {
  UtilityProcess utility(withLogPath());
  // Version and date are fixed text here, so changing either in the utility means changing this
  // test.
  EXPECT_TRUE(utility.waitForOutput("[Info] > [Executable] Version: 1.1.4\n"));
  EXPECT_TRUE(utility.waitForOutput("[Info] > [Executable] Build date: 2025-05-09\n"));
  const auto output = utility.standardOutput();
  EXPECT_LT(output.find("Version: 1.1.4"), output.find("Build date: 2025-05-09"));
  expectStartedUp(utility);
  ASSERT_TRUE(utility.writeLine("exit"));
  expectExited(utility.waitForExit(), 0);
}

TEST_F(CommandLineEndToEnd, ExitEndsWithZeroWhateverItsArguments) {
  // A carriage return after the word is accepted, as a CRLF line end would leave it; the tab in
  // the next test is not.
  for (const std::string line : {"exit", "exit 3", "exit\r"}) {
    SCOPED_TRACE(line);
    UtilityProcess utility(withLogPath());
    expectStartedUp(utility);
    ASSERT_TRUE(utility.writeLine(line));
    expectExited(utility.waitForExit(), 0);
  }
}

TEST_F(CommandLineEndToEnd, IgnoredLinesThenExit) {
  UtilityProcess utility(withLogPath());
  expectStartedUp(utility);
  for (const std::string line : {"", "   ", "Start", "STATUS", " status", "EXIT", " exit", "exit\t", "bogus"}) {
    ASSERT_TRUE(utility.writeLine(line));
  }
  // The length of 6 keeps the zero byte and the line end; without it the string would stop at
  // "exit".
  ASSERT_TRUE(utility.write(std::string("exit\0\n", 6)));
  // None of these ended it; "exit" after them does.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(utility.isRunning());
  ASSERT_TRUE(utility.writeLine("exit"));
  expectExited(utility.waitForExit(), 0);
}

TEST_F(CommandLineEndToEnd, FinalExitWithoutLineEndStillEnds) {
  UtilityProcess utility(withLogPath());
  expectStartedUp(utility);
  // The last line has no line end, so only closing the input completes it as a command.
  ASSERT_TRUE(utility.write("status\nexit"));
  utility.closeStandardInput();
  expectExited(utility.waitForExit(), 0);
}

TEST_F(CommandLineEndToEnd, HugeLineDoesNotKeepTheNextCommandFromWorking) {
  UtilityProcess utility(withLogPath());
  expectStartedUp(utility);
  // These 10,485,760 bytes are far more than a pipe holds, so the utility has to keep reading for
  // the write to finish.
  ASSERT_TRUE(utility.write(std::string(10 * 1024 * 1024, 'x') + "\n"));
  ASSERT_TRUE(utility.writeLine("exit"));
  expectExited(utility.waitForExit(), 0);
}

TEST_F(CommandLineEndToEnd, StaysAliveAfterTheEndOfInputUntilASignal) {
  UtilityProcess utility(withLogPath());
  expectStartedUp(utility);
  utility.closeStandardInput();
  // Running into the one-second limit is the pass here: an empty result means the process is still
  // alive.
  EXPECT_FALSE(utility.waitForExit(1s).has_value()) << "the utility ended with its input";
  utility.sendSignal(SIGTERM);
  const auto status = utility.waitForExit();
  ASSERT_TRUE(status.has_value());
  // The signal itself must end the process; catching it and exiting with a code would fail here.
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, SIGTERM);
}

}  // namespace
}  // namespace tovra
