// The per-chunk path of a capture source, from a delivered 480-frame buffer to the FIFO: conversion,
// chunker, subject and pipe write, as a source's delivery queue runs it. Beside it, a bare write()
// of the same 2,048 bytes into the same kind of FIFO, so the ratio shows what the path costs above
// the system call it cannot avoid. One iteration is one chunk written (about 1.07 buffers).
//
// Both FIFOs are drained by a reader thread in batches, and their capacity is raised so that the
// reader's scheduling rarely fills them; the "full" counter says how many writes found them full anyway (a
// write into a full FIFO returns at once, so many of them make that figure look cheaper). The third
// benchmark runs the path without the write: what the path adds above the system call.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Media/CoreMedia.hpp"
#include "Platform/Runtime/PassthroughSubject.hpp"
#include "Streaming/NamedPipeStreamer.hpp"
#include "TovraAudioProcessing/AudioBuffer.hpp"
#include "TovraAudioProcessing/AudioProcessing.hpp"

namespace {

constexpr std::size_t kFrames = 480;
constexpr int kPipeCapacity = 1 << 20;

// A FIFO in a private folder with a reader thread that reads whatever arrives until it is told to
// stop; the reader holds the FIFO open for as long as it lives.
class DrainedFifo {
 public:
  DrainedFifo() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovra-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    path_ = folder_ + "/fifo";
    if (::mkfifo(path_.c_str(), 0600) != 0) return;
    readFd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (readFd_ >= 0) ::fcntl(readFd_, F_SETPIPE_SZ, kPipeCapacity);
    reader_ = std::thread([this] {
      // Drains in batches rather than waking for every chunk, as the application does at its own
      // pace: a reader woken by each write would contend with the writer for the pipe's lock and
      // measure that contention instead of the write.
      std::vector<char> buffer(kPipeCapacity);
      while (!stop_.load(std::memory_order_relaxed)) {
        while (::read(readFd_, buffer.data(), buffer.size()) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~DrainedFifo() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) ::close(readFd_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  DrainedFifo(const DrainedFifo&) = delete;
  DrainedFifo& operator=(const DrainedFifo&) = delete;

  bool ready() const { return readFd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
  int readFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

std::vector<float> tone() {
  std::vector<float> samples(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) samples[i] = static_cast<float>(i) / static_cast<float>(kFrames);
  return samples;
}

// One iteration per chunk the subscriber has handled: 480-frame buffers are converted, chunked and
// published until `handled()` has grown by one. False when a buffer could not be converted.
template <typename Handled>
bool runChunks(benchmark::State& state, platform::PassthroughSubject<std::vector<float>>& subject, Handled handled) {
  const auto sampleBuffer = platform::CMSampleBuffer::makeFloat32(tone(), 1, 48'000.0);
  tovra::AudioBuffer audioBuffer;
  for (auto _ : state) {
    const auto target = handled() + 1;
    while (handled() < target) {
      auto result = tovra::AudioProcessing::createPCMBuffer(*sampleBuffer, false);
      if (!result.buffer) {
        state.SkipWithError("no PCM buffer");
        return false;
      }
      const auto samples = tovra::AudioProcessing::pcmBufferFloatData(*result.buffer);
      for (const auto& chunk : audioBuffer.addAndGetAllSamples(*samples)) subject.send(chunk);
    }
  }
  return true;
}

void BM_BareFifoWrite2048(benchmark::State& state) {
  DrainedFifo fifo;
  const int fd = fifo.ready() ? ::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    state.SkipWithError("no FIFO");
    return;
  }
  const std::array<float, tovra::AudioBuffer::Constants::chunkSize> chunk{};
  std::int64_t full = 0;
  for (auto _ : state) {
    if (::write(fd, chunk.data(), sizeof chunk) < 0) ++full;
  }
  ::close(fd);
  state.counters["full"] = static_cast<double>(full);
  // A write into a full FIFO returns at once; this is the time per chunk that did go through.
  state.counters["per_written"] = benchmark::Counter(static_cast<double>(state.iterations() - full),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareFifoWrite2048);

void BM_BufferToFifoPerChunk(benchmark::State& state) {
  DrainedFifo fifo;
  if (!fifo.ready()) {
    state.SkipWithError("no FIFO");
    return;
  }
  const auto streamer = tovra::NamedPipeStreamer::create(fifo.path());
  platform::PassthroughSubject<std::vector<float>> subject;
  std::int64_t written = 0;
  std::int64_t failed = 0;
  auto subscription = subject.sink([&](const std::vector<float>& chunk) {
    if (streamer->stream(chunk)) {
      ++failed;
    } else {
      ++written;
    }
  });
  if (!runChunks(state, subject, [&] { return written + failed; })) return;
  subscription.cancel();
  state.counters["full"] = static_cast<double>(failed);
  state.counters["per_written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BufferToFifoPerChunk);

// The same path with a subscriber that writes nothing: what the path adds above the write itself.
void BM_BufferToChunkWithoutWrite(benchmark::State& state) {
  platform::PassthroughSubject<std::vector<float>> subject;
  std::int64_t chunks = 0;
  auto subscription = subject.sink([&](const std::vector<float>& chunk) {
    benchmark::DoNotOptimize(chunk.data());
    ++chunks;
  });
  if (!runChunks(state, subject, [&] { return chunks; })) return;
  subscription.cancel();
}
BENCHMARK(BM_BufferToChunkWithoutWrite);

}  // namespace

BENCHMARK_MAIN();
