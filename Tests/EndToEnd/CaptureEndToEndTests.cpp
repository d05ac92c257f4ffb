// Capture through the built utility, as the desktop application sees it: both simulated devices
// play the counting signal, so a reader of a FIFO can prove that every sample arrived once and in
// order; "status" tells what runs; the log on standard output tells what went wrong.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "EndToEnd/CapturingUtilityFixture.hpp"
#include "Support/FifoReader.hpp"

namespace tovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FifoReader;

constexpr std::size_t sampleRate = 48'000;

constexpr const char* systemAudioPipe = testing::CapturingUtilityFixture::Constants::systemAudioPipe;
constexpr const char* microphonePipe = testing::CapturingUtilityFixture::Constants::microphonePipe;

std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
  return count;
}

class CaptureEndToEnd : public testing::CapturingUtilityFixture {
 protected:
  void SetUp() override {
    startUtility({{"TOVRA_AUDIO_BACKEND", "simulated"}, {"TOVRA_SIMULATED_SIGNAL", "counting"}});
  }
};

TEST_F(CaptureEndToEnd, EverySampleOfBothSourcesArrivesOnceAndInOrderUntilStop) {
  ASSERT_TRUE(utility_->writeLine("start"));
  const auto running = waitForCaptureStatus("running");
  const json clean = json::parse(R"({"status":"running","hasError":false,"errorMessage":""})");
  EXPECT_EQ(running["systemAudioCaptureState"], clean) << running;
  EXPECT_EQ(running["microphoneCaptureState"], clean) << running;

  std::this_thread::sleep_for(10s);
  for (auto* reader : {&*systemAudio_, &*microphone_}) {
    const auto samples = reader->samples();
    // Ten seconds at 48 kHz, less what the start and the scheduling of the reader may hold back.
    EXPECT_GE(samples.size(), 9 * sampleRate);
    EXPECT_EQ(samples.size() % 512, 0U) << "chunks arrive whole";
    const auto mismatch = testing::firstCountingMismatch(samples);
    EXPECT_FALSE(mismatch.has_value()) << "sample " << mismatch.value_or(0) << " of " << samples.size()
                                       << " breaks the count";
  }

  ASSERT_TRUE(utility_->writeLine("stop"));
  const auto idle = waitForCaptureStatus("idle");
  const json stopped = json::parse(R"({"status":"idle","hasError":false,"errorMessage":""})");
  EXPECT_EQ(idle["systemAudioCaptureState"], stopped) << idle;
  EXPECT_EQ(idle["microphoneCaptureState"], stopped) << idle;
  EXPECT_TRUE(utility_->waitForOutput("Stopped the audio capture\n"));

  // Nothing more arrives once both sources have stopped.
  const auto afterStop = systemAudio_->sampleCount() + microphone_->sampleCount();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(systemAudio_->sampleCount() + microphone_->sampleCount(), afterStop);
}

TEST_F(CaptureEndToEnd, StartWithCaReplacesTheScreenCaptureSourceWithTheTap) {
  ASSERT_TRUE(utility_->writeLine("start"));
  waitForCaptureStatus("running");
  ASSERT_TRUE(utility_->writeLine("start ca"));
  ASSERT_TRUE(utility_->waitForOutput("Global audio tap capture started successfully\n"));
  const auto running = waitForCaptureStatus("running");
  EXPECT_EQ(running["systemAudioCaptureState"]["hasError"], false) << running;

  // The tap's chunks reach the same pipe, counting on from wherever the tap began.
  const auto before = systemAudio_->sampleCount();
  ASSERT_TRUE(systemAudio_->waitForSamples(before + sampleRate));
  const auto samples = systemAudio_->samples();
  const std::span<const float> latest(samples.data() + before, samples.size() - before);
  const auto mismatch = testing::firstCountingMismatch(latest.subspan(latest.size() / 2));
  EXPECT_FALSE(mismatch.has_value()) << "sample " << mismatch.value_or(0) << " breaks the count";
}

TEST_F(CaptureEndToEnd, ADeviceIdOfNoDeviceIsLoggedAndTheMicrophoneStartsAnyway) {
  // The first argument picks the system-audio source ("ca" or anything else); the rest is the id.
  ASSERT_TRUE(utility_->writeLine("start sck no such device"));
  EXPECT_TRUE(utility_->waitForOutput(
      "Failure in setting microphone capture device: no device with identifier \"no such device\" exists\n"));
  const auto running = waitForCaptureStatus("running");
  EXPECT_EQ(running["microphoneCaptureState"]["status"], "running") << running;
  EXPECT_TRUE(microphone_->waitForSamples(microphone_->sampleCount() + sampleRate / 2));
}

TEST_F(CaptureEndToEnd, AReaderThatGoesAwayCostsOneLineAndWritingResumesWhenItReturns) {
  ASSERT_TRUE(utility_->writeLine("start"));
  waitForCaptureStatus("running");
  ASSERT_TRUE(systemAudio_->waitForSamples(sampleRate / 2));

  systemAudio_->close();
  const std::string broken = std::string("Named pipe error in ") + systemAudioPipe + ": Pipe is broken\n";
  ASSERT_TRUE(utility_->waitForOutput(broken));
  std::this_thread::sleep_for(1s);  // about 94 chunks meet the missing reader
  EXPECT_EQ(occurrences(log(), broken), 1U) << "the repeats of a run are not logged";

  systemAudio_->reopen();
  ASSERT_TRUE(systemAudio_->waitUntilOpen());
  EXPECT_TRUE(systemAudio_->waitForSamples(sampleRate / 2));
  // The run's end is told once, with how many chunks it dropped.
  EXPECT_TRUE(utility_->waitForOutput(std::string(" chunks for pipe \"") + systemAudioPipe + "\" before writing resumed\n"));
  EXPECT_EQ(occurrences(log(), broken), 1U);
}

TEST_F(CaptureEndToEnd, AStalledReaderCostsOneLinePerRunAndNeverHoldsCaptureBack) {
  ASSERT_TRUE(utility_->writeLine("start"));
  waitForCaptureStatus("running");
  ASSERT_TRUE(microphone_->waitForSamples(sampleRate / 2));

  microphone_->stall();
  const std::string full = std::string("Named pipe error in ") + microphonePipe + ": Buffer is full for message\n";
  ASSERT_TRUE(utility_->waitForOutput(full));
  // The other source and the commands go on while the microphone's reader sleeps.
  const auto systemBefore = systemAudio_->sampleCount();
  EXPECT_TRUE(systemAudio_->waitForSamples(systemBefore + sampleRate));
  EXPECT_EQ(status()["microphoneCaptureState"]["status"], "running");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(occurrences(log(), full), 1U);

  microphone_->resume();
  EXPECT_TRUE(microphone_->waitForSamples(microphone_->sampleCount() + sampleRate / 2));
  EXPECT_TRUE(utility_->waitForOutput(std::string(" chunks for pipe \"") + microphonePipe + "\" before writing resumed\n"));
}

}  // namespace
}  // namespace tovra
