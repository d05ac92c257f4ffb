/*
 * Checks the path from a line of text to a command in stages: splitting into words, joining words
 * that end in a backslash, taking mode and device id from the arguments, and finally the handler
 * call or exit that the loop makes. The first three stages are plain functions tested on tables of
 * input and result. The dispatch tests feed lines to a loop built by the fixture, whose recording
 * handler and list of exit statuses are shared by every loop of one test and must be cleared
 * between cases that count calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandLine/CommandLoop.hpp"
#include "CommandLine/CommandParsing.hpp"
#include "Support/LogCapture.hpp"
#include "CommandLineRecordingHandler.hpp"

namespace tovra {
namespace {

using testing::HandledCall;
using testing::RecordingCommandHandler;

TEST(CommandLineWords, SplitsAtBlanksOnlyAndKeepsEmptyWords) {
  struct Case {
    std::string line;
    std::vector<std::string_view> words;
  };
  // Each blank ends a word, so n blanks give n + 1 words: two blanks give three empty ones. A tab
  // or a NUL byte is an ordinary character. The last case passes the length 5 because a plain
  // literal would end at the NUL.
  const std::vector<Case> cases{
      {"", {""}},
      {"status", {"status"}},
      {" status", {"", "status"}},
      {"status ", {"status", ""}},
      {"  ", {"", "", ""}},
      {"start\tca x", {"start\tca", "x"}},
      {std::string("a\0b c", 5), {std::string_view("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitWords(c.line), c.words);
  }
}

TEST(CommandLineWords, ParseArgumentsJoinsWordsEndingInABackslash) {
  struct Case {
    std::string line;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases{
      {"", {}},
      {"start", {}},
      {"status ", {""}},
      {"start ca", {"ca"}},
      {"start  ca", {"", "ca"}},
      {"start ca ", {"ca", ""}},
      {"start MyMic", {"MyMic"}},
      {"start x Built-in Microphone", {"x", "Built-in", "Microphone"}},
      {R"(start ca My\ Mic)", {"ca", "My Mic"}},
      {R"(start ca Mic\)", {"ca", "Mic"}},
      {R"(start ca\ x y)", {"ca x", "y"}},
      {R"(start ca My\  Mic)", {"ca", "My ", "Mic"}},
      {R"(start \)", {""}},
      {R"(start \ x)", {" x"}},
      {R"(start \\)", {R"(\)"}},
      {R"(start a\\ b)", {R"(a\ b)"}},
      {R"(start a\ b\ c d)", {"a b c", "d"}},
      {R"(start a\ \ b)", {"a  b"}},
      {R"(start a\ )", {"a "}},
      // The command word's own backslash joins nothing.
      {R"(x\ y)", {"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The words are views into c.line, which outlives them here; splitting a temporary string
    // would leave them dangling.
    const auto words = splitWords(c.line);
    EXPECT_EQ(parseArguments(words), c.arguments);
  }
}

TEST(CommandLineWords, StartArgumentsTakeModeAndJoinTheRestAsDeviceId) {
  struct Case {
    std::vector<std::string> arguments;
    StartArguments expected;
  };
  // An empty device id differs from none: {"ca", ""} yields an id that is present but empty. The
  // words after the mode are joined by one blank each, so "My " and "Mic" become "My  Mic" with
  // two blanks.
  const std::vector<Case> cases{
      {{}, {std::nullopt, std::nullopt}},
      {{"ca"}, {"ca", std::nullopt}},
      {{"ca", ""}, {"ca", ""}},
      {{"x", "Built-in", "Microphone"}, {"x", "Built-in Microphone"}},
      {{"ca", "My ", "Mic"}, {"ca", "My  Mic"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startArguments(c.arguments), c.expected);
  }
}

class CommandLineDispatch : public ::testing::Test {
 protected:
  // The loop is given a descriptor it never reads here: lines go straight to handleLine().
  CommandLoop makeLoop(bool coreAudioTapAvailable = true) {
    CommandLoop::Options options;
    options.coreAudioTapAvailable = coreAudioTapAvailable;
    // Stands in for the end of the process: it notes the status and returns, so handleLine() comes
    // back and the test goes on.
    options.exit = [this](int status) { exitStatuses.push_back(status); };
    return CommandLoop(-1, handler, std::move(options));
  }

  RecordingCommandHandler handler;
  std::vector<int> exitStatuses;
};

TEST_F(CommandLineDispatch, EachLineReachesTheHandlerAsItsCommand) {
  using K = SystemAudioCaptureKind;
  struct Case {
    std::string line;
    std::optional<HandledCall> call;  // none: ignored
  };
  const auto start = [](K kind, std::optional<std::string> deviceId) {
    return HandledCall{HandledCall::Type::startCapture, kind, std::move(deviceId)};
  };
  const HandledCall stop{HandledCall::Type::stopCapture};
  const HandledCall devices{HandledCall::Type::sendDeviceList};
  const HandledCall status{HandledCall::Type::sendStatus};
  // Commands match exactly and by case, and the first word must be the command, so a leading blank
  // makes the line ignored. Only "ca" selects the tap; another first argument is still used up as
  // the mode. That is why "start MyMic" carries no device, and "start  ca", whose mode is the
  // empty word, has "ca" as its device.
  const std::vector<Case> cases{
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Start", std::nullopt},
      {"STATUS", std::nullopt},
      {" status", std::nullopt},
      {"status\t", std::nullopt},
      {"startca", std::nullopt},
      {"getdevices", std::nullopt},
      {std::string("status\0", 7), std::nullopt},
      {"\xff\xfe status", std::nullopt},
      {"status", status},
      {"status ", status},
      {"status now please", status},
      {"stop", stop},
      {"stop now", stop},
      {"getDevices", devices},
      {"getDevices all", devices},
      {"start", start(K::screenCaptureKit, std::nullopt)},
      {"start ca", start(K::coreAudioTap, std::nullopt)},
      {"start CA", start(K::screenCaptureKit, std::nullopt)},
      {"start MyMic", start(K::screenCaptureKit, std::nullopt)},
      {"start x Built-in Microphone", start(K::screenCaptureKit, "Built-in Microphone")},
      {R"(start ca My\ Mic)", start(K::coreAudioTap, "My Mic")},
      {"start ca My Mic", start(K::coreAudioTap, "My Mic")},
      {R"(start ca Mic\)", start(K::coreAudioTap, "Mic")},
      {R"(start ca\ x y)", start(K::screenCaptureKit, "y")},
      {"start  ca", start(K::screenCaptureKit, "ca")},
      {"start ca ", start(K::coreAudioTap, "")},
      {R"(start ca My\  Mic)", start(K::coreAudioTap, "My  Mic")},
      {"start ca \xff\xfe", start(K::coreAudioTap, "\xff\xfe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    handler.calls.clear();
    auto loop = makeLoop();
    const auto outcome = loop.handleLine(c.line);
    if (c.call) {
      EXPECT_EQ(outcome, CommandLoop::Outcome::handled);
      // Stops the test here on a wrong count, since front() on an empty list is undefined.
      ASSERT_EQ(handler.calls.size(), 1u);
      EXPECT_EQ(handler.calls.front(), *c.call);
    } else {
      EXPECT_EQ(outcome, CommandLoop::Outcome::ignored);
      EXPECT_TRUE(handler.calls.empty());
    }
  }
  EXPECT_TRUE(exitStatuses.empty());
}

TEST_F(CommandLineDispatch, ExitEndsWithStatusZeroWhateverFollowsIt) {
  for (const std::string line : {"exit", "exit 3", "exit "}) {
    SCOPED_TRACE(line);
    exitStatuses.clear();
    auto loop = makeLoop();
    EXPECT_EQ(loop.handleLine(line), CommandLoop::Outcome::exit);
    EXPECT_EQ(exitStatuses, std::vector<int>{0});
  }
  EXPECT_TRUE(handler.calls.empty());
  auto loop = makeLoop();
  EXPECT_EQ(loop.handleLine("Exit"), CommandLoop::Outcome::ignored);
}

TEST_F(CommandLineDispatch, IgnoredLinesLeaveNoLogLine) {
  testing::LogCapture capture;
  auto loop = makeLoop();
  for (const std::string line : {"", " ", "Start", "STATUS", " status", "bogus words here"}) loop.handleLine(line);
  // Even a line with several unknown words stays silent, so stray input cannot fill the log.
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(CommandLineDispatch, CoreAudioTapFallsBackWithAWarningWhenUnavailable) {
  testing::LogCapture capture;
  const std::string warning =
      "CoreAudio TapCapture is available only on macOS 14.2 or later. Falling back to ScreenCaptureKit.";
  auto unavailable = makeLoop(false);
  unavailable.handleLine("start ca Built-in Microphone");
  // Mode "x" asks for no tap, so this start adds no warning and the count below stays at one.
  unavailable.handleLine("start x");
  ASSERT_EQ(handler.calls.size(), 2u);
  EXPECT_EQ(handler.calls[0], (HandledCall{HandledCall::Type::startCapture, SystemAudioCaptureKind::screenCaptureKit,
                                           "Built-in Microphone"}));
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::systemAudioCapture, warning), 1u);

  auto available = makeLoop(true);
  available.handleLine("start ca");
  EXPECT_EQ(handler.calls.back().kind, SystemAudioCaptureKind::coreAudioTap);
  EXPECT_EQ(capture.count(LogLevel::warning, TovraProcess::systemAudioCapture, warning), 1u);
}

}  // namespace
}  // namespace tovra
