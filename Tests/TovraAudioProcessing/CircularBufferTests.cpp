/*
 * Checks a first-in, first-out buffer of fixed capacity that makes room for new elements by
 * dropping the oldest. Each append case fills the buffer, pops some elements to move the ring's
 * start, appends again and compares what is left. The remaining tests cover single appends, pops
 * that ask for too much, capacity zero and elements that are not trivially copyable. Contents are
 * read by draining, which empties the buffer, so sizes are checked first.
 */
#include "TovraAudioProcessing/CircularBuffer/CircularBuffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace tovra {
namespace {

// Both ends are included: range(5, 12) holds eight values. last must not be smaller than first -
// 1, or the size wraps around to a huge number.
std::vector<int> range(int first, int last) {
  std::vector<int> values(static_cast<std::size_t>(last - first + 1));
  std::iota(values.begin(), values.end(), first);
  return values;
}

// Everything the buffer holds, oldest first, taken out.
template <typename T>
std::vector<T> drain(CircularBuffer<T>& buffer) {
  // On an empty buffer this is pop(0), which gives a present, empty array.
  auto all = buffer.pop(buffer.size());
  return all ? *all : std::vector<T>{};
}

struct AppendCase {
  const char* name;
  std::size_t capacity;
  std::vector<int> before;    // appended first
  std::size_t poppedBefore;   // then popped, which moves the ring's start
  std::vector<int> appended;
  std::vector<int> expected;
};

class CircularBufferAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(CircularBufferAppend, KeepsTheNewestElementsInArrivalOrder) {
  const AppendCase& c = GetParam();
  CircularBuffer<int> buffer(c.capacity);
  buffer.append(std::span<const int>(c.before));
  // Most cases pop nothing, and that must succeed too.
  ASSERT_TRUE(buffer.pop(c.poppedBefore).has_value());
  buffer.append(std::span<const int>(c.appended));
  EXPECT_EQ(buffer.size(), c.expected.size());
  // With capacity zero the buffer counts as full and empty at once.
  EXPECT_EQ(buffer.isFull(), c.expected.size() == c.capacity);
  EXPECT_EQ(drain(buffer), c.expected);
}

// WrapsAroundTheEnd keeps 5 and 6 after the pop, and six new elements fill it exactly, so nothing
// is dropped. WrapsAndDrops keeps 6 and 7, but nine new elements exceed the capacity of 8, so both
// go, and so does 8, the oldest new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircularBufferAppend,
    ::testing::Values(
        AppendCase{"FitsWithoutDropping", 8, range(1, 3), 0, range(4, 8), range(1, 8)},
        AppendCase{"DropsTheOldestOnOverflow", 8, range(1, 6), 0, range(7, 10), range(3, 10)},
        AppendCase{"MoreThanCapacityIntoEmpty", 8, {}, 0, range(1, 12), range(5, 12)},
        AppendCase{"MoreThanCapacityReplacesAll", 8, range(100, 105), 0, range(1, 12), range(5, 12)},
        AppendCase{"ExactlyCapacityIntoFull", 8, range(1, 8), 0, range(9, 16), range(9, 16)},
        AppendCase{"FullPlusOneAsArray", 8, range(1, 8), 0, {9}, range(2, 9)},
        AppendCase{"EmptyArrayChangesNothing", 8, range(1, 5), 0, {}, range(1, 5)},
        AppendCase{"WrapsAroundTheEnd", 8, range(1, 6), 4, range(7, 12), range(5, 12)},
        AppendCase{"WrapsAndDrops", 8, range(1, 7), 5, range(8, 16), range(9, 16)},
        AppendCase{"CapacityZeroHoldsNothing", 0, {}, 0, range(1, 3), {}}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CircularBuffer, SingleAppendOnFullBufferDropsTheOldest) {
  CircularBuffer<int> buffer(8);
  const auto initial = range(1, 8);
  buffer.append(std::span<const int>(initial));
  // Makes sure the next append really is the overflowing one.
  ASSERT_TRUE(buffer.isFull());
  buffer.append(9);
  EXPECT_EQ(buffer.size(), 8U);
  EXPECT_EQ(drain(buffer), range(2, 9));
}

TEST(CircularBuffer, SingleAppendOnCapacityZeroIsDropped) {
  CircularBuffer<int> buffer(0);
  // There is no old element to drop for it, so the new one is lost.
  buffer.append(1);
  EXPECT_EQ(buffer.size(), 0U);
  EXPECT_FALSE(buffer.pop().has_value());
}

TEST(CircularBuffer, PopOfMoreThanHeldIsAbsentAndChangesNothing) {
  CircularBuffer<int> buffer(8);
  const auto initial = range(1, 5);
  buffer.append(std::span<const int>(initial));
  // A pop is all or nothing: asking for 6 of 5 elements does not return the 5.
  EXPECT_FALSE(buffer.pop(6).has_value());
  EXPECT_EQ(buffer.size(), 5U);

  const auto none = buffer.pop(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(drain(buffer), range(1, 5));
}

TEST(CircularBuffer, PopOneTakesOldestFirstUntilEmpty) {
  CircularBuffer<int> buffer(3);
  // The fourth append pushes out 1, so the pops start at 2.
  for (int i = 1; i <= 4; ++i) buffer.append(i);
  EXPECT_EQ(buffer.pop(), 2);
  EXPECT_EQ(buffer.pop(), 3);
  EXPECT_EQ(buffer.pop(), 4);
  EXPECT_FALSE(buffer.pop().has_value());
}

// Element types that are not trivially copyable take the element-wise path, also across the wrap.
TEST(CircularBuffer, NonTrivialElementsSurviveTheWrap) {
  CircularBuffer<std::string> buffer(4);
  const std::vector<std::string> first{"a", "b", "c"};
  buffer.append(std::span<const std::string>(first));
  ASSERT_EQ(buffer.pop(2), (std::vector<std::string>{"a", "b"}));
  // Only "c" is left by now, and four new elements equal the capacity, so it is dropped as well.
  const std::vector<std::string> second{"d", "e", "f", "g"};
  buffer.append(std::span<const std::string>(second));
  EXPECT_EQ(drain(buffer), (std::vector<std::string>{"d", "e", "f", "g"}));
}

}  // namespace
}  // namespace tovra
