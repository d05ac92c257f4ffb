/*
 * Checks the text that NSError builds from domain, code and message, and that a captured call
 * stack has non-empty entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Foundation/NSError.hpp"
#include "Platform/Foundation/NSThread.hpp"

namespace platform {
namespace {

TEST(NSErrorTest, DefaultDescriptionNamesDomainCodeAndText) {
  struct Case {
    NSError error;
    std::string expected;
  };
  const Case cases[] = {
      {{"AVFoundationErrorDomain", -11800, "The operation could not be completed"},
       "Error Domain=AVFoundationErrorDomain Code=-11800 \"The operation could not be completed\""},
      {{"NSOSStatusErrorDomain", 0, ""}, "Error Domain=NSOSStatusErrorDomain Code=0 \"\""},
  };
  // An empty message still gets its quotes: the second case ends in Code=0 followed by an empty
  // quoted pair.
  for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.expected);
}

TEST(NSThreadTest, CallStackSymbolsDescribeTheCallingStack) {
  const auto symbols = NSThread::callStackSymbols();
  // Fatal, so that an empty list cannot slip through the loop below unchecked.
  ASSERT_GE(symbols.size(), 2u);  // at least this test and its caller
  for (const auto& symbol : symbols) EXPECT_FALSE(symbol.empty());
}

}  // namespace
}  // namespace platform
