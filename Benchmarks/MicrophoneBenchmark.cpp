// The microphone source's per-buffer path: a 480-frame buffer (10 ms at 48 kHz) handed to the
// output's delegate, converted, chunked and published to one subscriber. The first figure is the
// delegate call alone, on the benchmark's thread; the second one adds the hardware side (rendering
// the frames, converting them to the output's settings) and the hop onto the source's queue, waited
// for after every buffer, so it includes one thread wake-up per buffer.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Audio/AudioPlatform.hpp"
#include "Platform/Audio/Simulated/SignalGenerator.hpp"
#include "Platform/Audio/Simulated/SimulatedAudioSystem.hpp"
#include "Platform/Media/CoreMedia.hpp"
#include "Platform/Runtime/TaskPool.hpp"
#include "TovraMicrophoneCapture/MicrophoneAudioCapture.hpp"

namespace {

constexpr std::size_t kFrames = 480;
constexpr const char* kMicrophone = "bench-mic";

// A manual-clock system with one counting microphone, a started source and a counting subscriber.
class Rig {
 public:
  Rig() {
    auto system = std::make_shared<platform::SimulatedAudioSystem>();
    system->connectDevice(platform::SimulatedDeviceSpec::input(
        kMicrophone, "Bench Microphone", 1, platform::SimulatedDeviceSpec::Constants::defaultSampleRate,
        std::make_shared<platform::CountingSignal>()));
    system_ = std::move(system);
    source_ = tovra::MicrophoneAudioCapture::create(system_->platform(), pool_);
    subscription_ = source_->audioBufferStream().sink([this](const std::vector<float>& chunk) {
      samples_.fetch_add(chunk.size(), std::memory_order_relaxed);
    });
    source_->startCapturing();
  }
  ~Rig() {
    source_->stopCapturing();
    subscription_.cancel();
  }

  platform::SimulatedAudioSystem& system() { return *system_; }
  std::shared_ptr<platform::AVCaptureAudioDataOutput> output() {
    const auto outputs = system_->sessions().front()->outputs();
    return std::dynamic_pointer_cast<platform::AVCaptureAudioDataOutput>(outputs.front());
  }
  std::uint64_t published() const { return samples_.load(std::memory_order_relaxed); }

 private:
  platform::TaskPool pool_{1};
  std::shared_ptr<platform::SimulatedAudioSystem> system_;
  std::shared_ptr<tovra::MicrophoneAudioCapture> source_;
  std::atomic<std::uint64_t> samples_{0};
  platform::AnyCancellable subscription_;
};

void BM_MicrophoneDelegate480(benchmark::State& state) {
  Rig rig;
  const auto output = rig.output();
  const auto delegate = output->sampleBufferDelegate();
  std::vector<float> frames(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) frames[i] = platform::CountingSignal::valueAt(i);
  const auto buffer = platform::CMSampleBuffer::makeFloat32(frames, 1, 48'000.0);
  platform::AVCaptureConnection connection;
  for (auto _ : state) delegate->captureOutput(*output, buffer, connection);
  // One buffer of 480 samples makes no 512-sample chunk yet; two always make one.
  if (state.iterations() > 1 && rig.published() == 0) state.SkipWithError("no chunk published");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}
BENCHMARK(BM_MicrophoneDelegate480);

void BM_MicrophoneDeliveredToPublished480(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.system().deliver(kMicrophone, kFrames);
    rig.system().waitUntilDelivered();
  }
  // One buffer of 480 samples makes no 512-sample chunk yet; two always make one.
  if (state.iterations() > 1 && rig.published() == 0) state.SkipWithError("no chunk published");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
}
BENCHMARK(BM_MicrophoneDeliveredToPublished480)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
