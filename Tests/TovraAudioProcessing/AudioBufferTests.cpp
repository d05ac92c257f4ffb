#include "TovraAudioProcessing/AudioBuffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

// Samples numbered on from `next`: every value is exact as a float, so a chunk shows which
// samples it holds and whether any were lost, doubled or reordered.
class CountingSource {
 public:
  std::vector<float> take(std::size_t count) {
    std::vector<float> samples(count);
    for (float& sample : samples) sample = static_cast<float>(next_++);
    return samples;
  }

 private:
  int next_ = 1;
};

// The chunks hold `count` x 512 consecutive numbers starting at `first`.
void expectConsecutiveChunks(const std::vector<std::vector<float>>& chunks, std::size_t count, int first) {
  ASSERT_EQ(chunks.size(), count);
  int expected = first;
  for (const auto& chunk : chunks) {
    ASSERT_EQ(chunk.size(), AudioBuffer::Constants::chunkSize);
    for (const float sample : chunk) ASSERT_EQ(sample, static_cast<float>(expected++));
  }
}

struct ChunkCase {
  const char* name;
  std::vector<std::size_t> calls;  // sizes of the arrays handed in, one call each
  std::size_t chunksOfLastCall;
  int firstSampleOfLastCall;       // of its first chunk (unused without chunks)
  std::size_t waiting;
  int firstWaiting;                // the oldest sample left behind (unused when none waits)
};

class AudioBufferChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(AudioBufferChunks, ReturnsEveryCompleteChunkOldestFirst) {
  const ChunkCase& c = GetParam();
  AudioBuffer buffer;
  CountingSource source;
  std::vector<std::vector<float>> chunks;
  for (const std::size_t size : c.calls) chunks = buffer.addAndGetAllSamples(source.take(size));

  expectConsecutiveChunks(chunks, c.chunksOfLastCall, c.firstSampleOfLastCall);
  ASSERT_EQ(buffer.sampleCount(), c.waiting);
  if (c.waiting == 0) return;
  // What waits comes first in the next chunk, followed by the next new samples.
  const auto next = buffer.addAndGetAllSamples(std::vector<float>(AudioBuffer::Constants::chunkSize - c.waiting, -1.0F));
  ASSERT_EQ(next.size(), 1U);
  for (std::size_t i = 0; i < c.waiting; ++i) {
    ASSERT_EQ(next[0][i], static_cast<float>(c.firstWaiting + static_cast<int>(i)));
  }
  EXPECT_EQ(next[0][c.waiting], -1.0F);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioBufferChunks,
    ::testing::Values(ChunkCase{"Thousand", {1'000}, 1, 1, 488, 513},
                      ChunkCase{"TenThousandDropsTheOldest1808", {10'000}, 16, 1'809, 0, 0},
                      ChunkCase{"WaitingPlusOneMakesAChunk", {511, 1}, 1, 1, 0, 0},
                      ChunkCase{"WaitingPlusEightThousandDrops319", {511, 8'000}, 16, 320, 0, 0},
                      ChunkCase{"EmptyArrayLeavesTheWaitingSamples", {511, 0}, 0, 0, 511, 1},
                      ChunkCase{"EmptyIntoEmpty", {0}, 0, 0, 0, 0},
                      ChunkCase{"RemainderCarriesAcrossCalls", {700, 400}, 1, 513, 76, 1'025},
                      ChunkCase{"ExactlyCapacity", {8'192}, 16, 1, 0, 0}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(AudioBuffer, GetSamplesNeedsAWholeChunk) {
  AudioBuffer buffer;
  CountingSource source;
  buffer.addSamples(source.take(511));
  EXPECT_FALSE(buffer.getSamples().has_value());
  EXPECT_EQ(buffer.sampleCount(), 511U);

  buffer.addSamples(source.take(600));
  const auto chunk = buffer.getSamples();
  ASSERT_TRUE(chunk.has_value());
  expectConsecutiveChunks({*chunk}, 1, 1);
  EXPECT_EQ(buffer.sampleCount(), 599U);
}

}  // namespace
}  // namespace tovra
