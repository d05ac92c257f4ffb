/*
 * Connects GoogleTest cases to a running PulseAudio backend and turns its asynchronous callbacks
 * into data a test can wait for. The recorders hand out lambdas that append under a mutex and
 * signal a condition variable; the waiting methods check the accumulated state under that mutex,
 * so events that came before the call count too. The fixture starts the server before it makes the
 * backend, because starting sets PULSE_SERVER, and takes them down in reverse order.
 */
#include "PulseAudio/PulseBackendFixture.hpp"

#include <algorithm>
#include <chrono>

namespace platform::testing {

namespace {
// Upper bound for one wait; a wait ends as soon as its condition holds, so only failing tests take
// this long.
constexpr std::chrono::seconds generousWait{10};
}

BackendStreamCallbacks StreamRecorder::callbacks() {
  BackendStreamCallbacks callbacks;
  // Both lambdas capture this, so the recorder must outlive whatever can still call them.
  callbacks.frames = [this](const BackendFrames& frames) {
    const std::lock_guard lock(mutex_);
    if (planes_.size() < frames.planes.size()) planes_.resize(frames.planes.size());
    // With interleavedChannels_ = 2, one plane of 480 frames adds 960 samples; two planes of 480
    // frames add 480 to each.
    for (std::size_t p = 0; p < frames.planes.size(); ++p) {
      // An interleaved hand-over of several channels has frames * channels samples in its plane.
      const std::size_t count = frames.planes.size() == 1 ? std::size_t{frames.frames} * interleavedChannels_ : frames.frames;
      planes_[p].insert(planes_[p].end(), frames.planes[p], frames.planes[p] + count);
    }
    ++callbacks_;
    largest_ = std::max(largest_, frames.frames);
    changed_.notify_all();
  };
  callbacks.failure = [this](const BackendFailure& failure) {
    const std::lock_guard lock(mutex_);
    failure_ = failure;
    changed_.notify_all();
  };
  return callbacks;
}

bool StreamRecorder::waitForSamples(std::size_t samples) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, generousWait, [&] { return !planes_.empty() && planes_[0].size() >= samples; });
}

std::optional<BackendFailure> StreamRecorder::waitForFailure() {
  std::unique_lock lock(mutex_);
  // The result is ignored because a time-out leaves failure_ empty, which already tells the
  // caller.
  changed_.wait_for(lock, generousWait, [&] { return failure_.has_value(); });
  return failure_;
}

std::vector<std::vector<float>> StreamRecorder::planes() const {
  const std::lock_guard lock(mutex_);
  return planes_;
}

std::size_t StreamRecorder::callbackCount() const {
  const std::lock_guard lock(mutex_);
  return callbacks_;
}

std::uint32_t StreamRecorder::largestHandOver() const {
  const std::lock_guard lock(mutex_);
  return largest_;
}

std::function<void(const BackendDeviceChange&)> ChangeRecorder::observer() {
  return [this](const BackendDeviceChange& change) {
    const std::lock_guard lock(mutex_);
    changes_.push_back(change);
    changed_.notify_all();
  };
}

bool ChangeRecorder::waitFor(BackendDeviceChange::Kind kind, const std::string& uid) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, generousWait, [&] {
    return std::any_of(changes_.begin(), changes_.end(),
                       [&](const BackendDeviceChange& c) { return c.kind == kind && c.device.uid == uid; });
  });
}

std::vector<BackendDeviceChange> ChangeRecorder::changes() const {
  const std::lock_guard lock(mutex_);
  return changes_;
}

void PulseBackendTest::SetUp() {
  const std::string reason = PulseTestServer::unavailableReason();
  // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown does, with backend_
  // still null.
  if (!reason.empty()) GTEST_SKIP() << "PulseAudio tests skipped: " << reason;
  std::string error;
  ASSERT_TRUE(server_.start(error)) << error;
  PulseAudioBackendOptions options;
  options.connectTimeout = std::chrono::milliseconds(2'000);
  // Captures the shared pointers and not this, so a late line still has a valid list and mutex
  // after the fixture is gone.
  options.info = [lines = infoLines_, mutex = infoMutex_](std::string_view line) {
    const std::lock_guard lock(*mutex);
    lines->emplace_back(line);
  };
  backend_ = PulseAudioBackend::make(options);
  ASSERT_NE(backend_, nullptr) << "no connection to the private server";
}

void PulseBackendTest::TearDown() {
  backend_.reset();
  server_.stop();
}

BackendDevice PulseBackendTest::deviceNamed(const std::string& uid) const {
  const auto devices = backend_->devices();
  const auto found = std::find_if(devices.begin(), devices.end(), [&](const BackendDevice& d) { return d.uid == uid; });
  if (found == devices.end()) {
    // ADD_FAILURE does not end the test, so the caller goes on with a default BackendDevice.
    ADD_FAILURE() << "no device " << uid;
    return {};
  }
  return *found;
}

bool PulseBackendTest::haveTools(std::initializer_list<const char*> programs, std::string& missing) {
  for (const char* program : programs) {
    if (!haveProgram(program)) {
      missing = program;
      return false;
    }
  }
  return true;
}

}  // namespace platform::testing
