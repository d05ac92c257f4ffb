// The per-chunk path of a capture source, from a delivered 480-frame buffer to the FIFO: conversion,
// chunker, subject and pipe write, as a source's delivery queue runs it. Beside it, a bare write()
// of the same 2,048 bytes into the same kind of FIFO, so the ratio shows what the path costs above
// the system call it cannot avoid. One iteration is one chunk written (about 1.07 buffers).
//
// Both FIFOs are drained by a reader thread, and their capacity is raised so that the reader's
// scheduling rarely fills them; the "full" counter says how many writes found them full anyway.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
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
      std::vector<char> buffer(1 << 16);
      pollfd ready{readFd_, POLLIN, 0};
      while (!stop_.load(std::memory_order_relaxed)) {
        // Waits rather than spins while nothing arrives (and while no writer holds the FIFO).
        if (::read(readFd_, buffer.data(), buffer.size()) <= 0) ::poll(&ready, 1, 1);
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
}
BENCHMARK(BM_BareFifoWrite2048);

void BM_BufferToFifoPerChunk(benchmark::State& state) {
  DrainedFifo fifo;
  if (!fifo.ready()) {
    state.SkipWithError("no FIFO");
    return;
  }
  const auto streamer = tovra::NamedPipeStreamer::create(fifo.path());
  const auto sampleBuffer = platform::CMSampleBuffer::makeFloat32(tone(), 1, 48'000.0);
  tovra::AudioBuffer audioBuffer;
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
  for (auto _ : state) {
    const auto target = written + failed + 1;
    while (written + failed < target) {
      auto result = tovra::AudioProcessing::createPCMBuffer(*sampleBuffer, false);
      if (!result.buffer) {
        state.SkipWithError("no PCM buffer");
        return;
      }
      const auto samples = tovra::AudioProcessing::pcmBufferFloatData(*result.buffer);
      for (const auto& chunk : audioBuffer.addAndGetAllSamples(*samples)) subject.send(chunk);
    }
  }
  subscription.cancel();
  state.counters["full"] = static_cast<double>(failed);
}
BENCHMARK(BM_BufferToFifoPerChunk);

}  // namespace

BENCHMARK_MAIN();
