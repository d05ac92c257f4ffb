/*
 * Builds a microphone source over a simulated audio system and records what it publishes and logs,
 * so that tests can check both. build() must run first, since the other helpers use the system,
 * pool and source it creates. Frames go in through deliver(), pass the source on its session queue
 * and land in received_, which a mutex guards because the subscribers run on that queue.
 * flushMainQueue() does the same job for lines logged through the main queue.
 */
#include "MicrophoneCaptureFixture.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Audio/Simulated/SignalGenerator.hpp"
#include "Platform/Runtime/DispatchQueue.hpp"

namespace tovra::testing {

namespace {
constexpr std::size_t poolThreads = 4;
constexpr std::string_view microphoneTag = "[MicrophoneAudioCapture] ";
constexpr std::string_view bufferDescription = "[AudioProcessing] Buffer info:";
}  // namespace

MicrophoneCaptureFixture::~MicrophoneCaptureFixture() {
  // The subscribers capture this and write to its members, so they are cancelled before any member
  // is destroyed.
  chunkSubscription_.cancel();
  errorSubscription_.cancel();
}

void MicrophoneCaptureFixture::build(platform::SimulatedAudioSystem::Options options, bool connectMicrophone) {
  system_ = std::make_shared<platform::SimulatedAudioSystem>(std::move(options));
  // The device must be there before the source is created, which looks for one during
  // construction.
  if (connectMicrophone) connect(micUID);
  pool_ = std::make_unique<platform::TaskPool>(poolThreads);
  source_ = MicrophoneAudioCapture::create(system_->platform(), *pool_);
  // Set before the subscribers exist, because they read it without the lock. Without an output it
  // stays null.
  if (const auto audioOutput = output()) sessionQueue_ = audioOutput->sampleBufferCallbackQueue();

  chunkSubscription_ = source_->audioBufferStream().sink([this](const std::vector<float>& chunk) {
    const bool onQueue = sessionQueue_ != nullptr && sessionQueue_->isCurrent();
    const std::lock_guard lock(mutex_);
    received_.chunks.push_back(chunk);
    received_.chunkOnSessionQueue.push_back(onQueue);
  });
  errorSubscription_ = source_->errorStream().sink([this](const AudioProcessingError& error) {
    const std::lock_guard lock(mutex_);
    received_.errors.push_back(error);
  });
}

std::shared_ptr<platform::AVCaptureSession> MicrophoneCaptureFixture::session() {
  const auto sessions = system().sessions();
  EXPECT_EQ(sessions.size(), 1U);
  return sessions.empty() ? nullptr : sessions.front();
}

std::shared_ptr<platform::AVCaptureAudioDataOutput> MicrophoneCaptureFixture::output() {
  const auto outputs = session()->outputs();
  // An empty result is expected when configuration failed before the output step.
  if (outputs.empty()) return nullptr;
  return std::dynamic_pointer_cast<platform::AVCaptureAudioDataOutput>(outputs.front());
}

std::vector<std::string> MicrophoneCaptureFixture::inputDeviceIDs() {
  std::vector<std::string> ids;
  for (const auto& input : session()->inputs()) {
    const auto deviceInput = std::dynamic_pointer_cast<platform::AVCaptureDeviceInput>(input);
    // The placeholder keeps an input of another kind visible in the list.
    ids.push_back(deviceInput ? deviceInput->device()->uniqueID() : std::string("?"));
  }
  return ids;
}

std::shared_ptr<MicrophoneAudioCapture> MicrophoneCaptureFixture::makeSource() {
  // The fixture does not keep or subscribe to this source, so the caller must hold it.
  return MicrophoneAudioCapture::create(system_->platform(), *pool_);
}

void MicrophoneCaptureFixture::connect(const char* uid) {
  system().connectDevice(platform::SimulatedDeviceSpec::input(
      uid, std::string("Device ") + uid, 1, platform::SimulatedDeviceSpec::Constants::defaultSampleRate,
      std::make_shared<platform::CountingSignal>()));
  flushMainQueue();  // its "connected" line is in before a test clears the log
}

void MicrophoneCaptureFixture::deliver(std::size_t frames, const char* uid) {
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(system().deliver(uid, frames));
  ASSERT_TRUE(system().waitUntilDelivered());
}

void MicrophoneCaptureFixture::flushMainQueue() {
  // The empty block runs after those queued earlier, so their lines are logged on return.
  system_->platform().mainOperationQueue().sync([] {});
}

// makeSource() must not be called after this, as it needs the pool.
void MicrophoneCaptureFixture::finishBackgroundTasks() { pool_.reset(); }

MicrophoneCaptureFixture::Received MicrophoneCaptureFixture::received() const {
  const std::lock_guard lock(mutex_);
  // A copy, so tests must call again after each delivery.
  return received_;
}

std::size_t MicrophoneCaptureFixture::describedBuffers() const {
  const auto lines = capture_.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const CapturedLine& line) {
    return line.level == LogLevel::info && line.text.starts_with(bufferDescription);
  }));
}

std::vector<std::string> MicrophoneCaptureFixture::microphoneLines() const {
  std::vector<std::string> messages;
  for (const auto& line : capture_.lines()) {
    if (line.text.starts_with(microphoneTag)) messages.push_back(line.text.substr(microphoneTag.size()));
  }
  return messages;
}

}  // namespace tovra::testing
