/*
 * Pins down what CommandLineParser makes of an argument list and the exact texts it prints for
 * help and usage errors. One table pairs argument lists with the expected outcome, and a single
 * loop parses each and compares it by kind: path, help or error. The two text tests compare whole
 * strings, so a changed blank or line break fails them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CommandLine/CommandLineParser.hpp"

namespace tovra {
namespace {

// What a parse should give: a log path (or none), help, or an error description.
struct ParserCase {
  std::vector<std::string> arguments;
  // A bare literal would fit both the path and the error alternative, so the rows spell out Path
  // or std::string.
  std::variant<std::optional<std::string>, HelpRequest, std::string> expected;
};

std::string describe(const std::vector<std::string>& arguments) {
  std::string text;
  // The brackets keep empty arguments visible: "--log-path" followed by "" becomes
  // "[--log-path][]".
  for (const auto& a : arguments) text += "[" + a + "]";
  return text;
}

TEST(CommandLineParser, ParsesEveryFormOfTheCommandLine) {
  using Path = std::optional<std::string>;
  // No option gives no path, while "--log-path=" gives an empty one; the two must stay distinct.
  // The value starts after the first '=', so "--log-path=a=b" gives "a=b", and a repeated option
  // keeps the last value. A lone "-" counts as a value, and after "--" even "-h" is an ordinary
  // argument, which is an error here.
  const std::vector<ParserCase> cases{
      {{}, Path{}},
      {{"--log-path", "/tmp/logs"}, Path{"/tmp/logs"}},
      {{"--log-path", "folder with blanks"}, Path{"folder with blanks"}},
      {{"--log-path=x"}, Path{"x"}},
      {{"--log-path="}, Path{""}},
      {{"--log-path=a=b"}, Path{"a=b"}},
      {{"--log-path", ""}, Path{""}},
      {{"--log-path", "-"}, Path{"-"}},
      {{"--log-path", "a", "--log-path", "b"}, Path{"b"}},
      {{"--log-path", "a", "--"}, Path{"a"}},
      {{"-h"}, HelpRequest{}},
      {{"--help"}, HelpRequest{}},
      {{"--log-path", "x", "--help"}, HelpRequest{}},
      // Help wins over the problems around it, as long as it is an option.
      {{"--bogus", "-h"}, HelpRequest{}},
      {{"--log-path", "--help"}, HelpRequest{}},
      {{"--", "-h"}, std::string("Unexpected argument '-h'")},
      {{"--log-path=--help"}, Path{"--help"}},
      {{"--x"}, std::string("Unknown option '--x'")},
      {{"-x"}, std::string("Unknown option '-x'")},
      {{"--log-pathx"}, std::string("Unknown option '--log-pathx'")},
      {{"--LOG-PATH", "x"}, std::string("Unknown option '--LOG-PATH'")},
      {{"--log-path"}, std::string("Missing value for '--log-path <log-path>'")},
      // A value that looks like an option is not taken; --log-path=-x is the way to pass one.
      {{"--log-path", "--x"}, std::string("Missing value for '--log-path <log-path>'")},
      {{"--log-path", "-logs"}, std::string("Missing value for '--log-path <log-path>'")},
      {{"--log-path=-logs"}, Path{"-logs"}},
      {{"foo"}, std::string("Unexpected argument 'foo'")},
      {{""}, std::string("Unexpected argument ''")},
      {{"--log-path", "a", "extra"}, std::string("Unexpected argument 'extra'")},
      {{"--", "x"}, std::string("Unexpected argument 'x'")},
      {{"--help=1"}, std::string("Unexpected value '1' for '--help'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    const auto result = CommandLineParser::parse(c.arguments);
    if (const auto* path = std::get_if<std::optional<std::string>>(&c.expected)) {
      // std::get throws on the wrong alternative, so the kind is asserted first. A failure here
      // ends the whole test, and later rows do not run.
      ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(result));
      // Compares optionals, so a missing path and an empty one do not pass for each other.
      EXPECT_EQ(std::get<ParsedCommandLine>(result).logPath, *path);
    } else if (std::holds_alternative<HelpRequest>(c.expected)) {
      EXPECT_TRUE(std::holds_alternative<HelpRequest>(result));
    } else {
      ASSERT_TRUE(std::holds_alternative<CommandLineError>(result));
      EXPECT_EQ(std::get<CommandLineError>(result).description, std::get<std::string>(c.expected));
    }
  }
}

TEST(CommandLineParser, HelpScreenIsExact) {
  // The text ends with an empty line of its own, which belongs to the expected output.
  EXPECT_EQ(CommandLineParser::helpText(),
            "USAGE: tovra-mac-utility [--log-path <log-path>]\n"
            "\n"
            "OPTIONS:\n"
            "  --log-path <log-path>   Path to the log files.\n"
            "  -h, --help              Show help information.\n"
            "\n");
}

TEST(CommandLineParser, UsageErrorIsThreeLines) {
  // The description goes in without a line end and the function adds it. It has the same form as
  // the descriptions in the table above.
  EXPECT_EQ(CommandLineParser::usageErrorText("Unknown option '--x'"),
            "Error: Unknown option '--x'\n"
            "Usage: tovra-mac-utility [--log-path <log-path>]\n"
            "  See 'tovra-mac-utility --help' for more information.\n");
}

}  // namespace
}  // namespace tovra
