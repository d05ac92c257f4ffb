// The per-buffer audio path, each beside a plain memcpy of the same bytes so that the ratio shows
// what the chunking and conversion cost above moving the samples once. 480 frames is 10 ms at
// 48 kHz, the buffer size the sources see most.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "TovraAudioProcessing/AudioBuffer.hpp"
#include "TovraAudioProcessing/AudioProcessing.hpp"

namespace {

constexpr std::size_t kFrames = 480;

// A ramp from 0 up to 479/480, so every sample stays below full scale.
std::vector<float> floatSamples() {
  std::vector<float> samples(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) samples[i] = static_cast<float>(i) / static_cast<float>(kFrames);
  return samples;
}

std::vector<std::int16_t> int16Samples() {
  std::vector<std::int16_t> samples(kFrames);
  // The last value is 479 * 64 = 30,656, which fits in 16 bits; from 513 frames on, 512 * 64 =
  // 32,768 would no longer fit.
  for (std::size_t i = 0; i < kFrames; ++i) samples[i] = static_cast<std::int16_t>(i * 64);
  return samples;
}

// Call this after the timing loop, when the iteration count is final; the reported item rate then
// reads as samples per second.
void setSamplesProcessed(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}

template <typename T>
void memcpyOf(benchmark::State& state, const std::vector<T>& source) {
  // Allocated once outside the loop, so that only the copy is timed.
  std::vector<T> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size() * sizeof(T));
    benchmark::DoNotOptimize(target.data());
    // Makes the copied bytes count as observed; without it the compiler could drop the memcpy as a
    // dead store.
    benchmark::ClobberMemory();
  }
  setSamplesProcessed(state);
}

void BM_MemcpyFloat480(benchmark::State& state) { memcpyOf(state, floatSamples()); }
BENCHMARK(BM_MemcpyFloat480);

void BM_MemcpyInt16_480(benchmark::State& state) { memcpyOf(state, int16Samples()); }
BENCHMARK(BM_MemcpyInt16_480);

void BM_AddAndGetAllSamples480(benchmark::State& state) {
  const auto samples = floatSamples();
  // Kept across iterations because samples short of a 512-sample chunk carry over: the first call
  // yields no chunk, the second has 960 samples, yields one and leaves 448.
  tovra::AudioBuffer buffer;
  for (auto _ : state) {
    auto chunks = buffer.addAndGetAllSamples(samples);
    benchmark::DoNotOptimize(chunks.data());
  }
  setSamplesProcessed(state);
}
BENCHMARK(BM_AddAndGetAllSamples480);

void convert(benchmark::State& state, const platform::CMSampleBuffer& sampleBuffer) {
  for (auto _ : state) {
    auto result = tovra::AudioProcessing::createPCMBuffer(sampleBuffer, false);
    if (!result.buffer) {
      state.SkipWithError("no PCM buffer");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    auto floats = tovra::AudioProcessing::pcmBufferFloatData(*result.buffer);
    benchmark::DoNotOptimize(floats->data());
  }
  setSamplesProcessed(state);
}

void BM_ConvertFloat480(benchmark::State& state) {
  // The temporary sample buffer lives until this full expression ends, so the reference stays
  // valid for the whole run and building it is not timed.
  convert(state, *platform::CMSampleBuffer::makeFloat32(floatSamples(), 1, 48'000.0));
}
BENCHMARK(BM_ConvertFloat480);

void BM_ConvertInt16_480(benchmark::State& state) {
  convert(state, *platform::CMSampleBuffer::makeInt16(int16Samples(), 1, 48'000.0));
}
BENCHMARK(BM_ConvertInt16_480);

}  // namespace

BENCHMARK_MAIN();
