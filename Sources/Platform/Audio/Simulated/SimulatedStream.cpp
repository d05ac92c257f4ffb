/*
 * Hands a device's native frames to a stream's callbacks in the format its owner asked for, one
 * hand-over at a time. deliver() converts rate and channels where they differ, splits the samples
 * into planes where wanted, and calls out while holding the delivery lock. callbackThread_ names
 * the thread inside a hand-over, so that start() and stop() called from a callback do not lock a
 * mutex their thread already holds.
 */
#include "Platform/Audio/Simulated/SimulatedStream.hpp"

#include <utility>

namespace platform {

SimulatedStreamCore::SimulatedStreamCore(BackendStreamKind kind, BackendDeviceID device, std::uint32_t nativeRate,
                                         std::uint32_t nativeChannels, const BackendStreamFormat& wanted,
                                         BackendStreamCallbacks callbacks, std::function<void(bool)> runningChanged)
    : kind_(kind),
      device_(device),
      nativeRate_(nativeRate),
      nativeChannels_(nativeChannels),
      wanted_(wanted),
      callbacks_(std::move(callbacks)),
      runningChanged_(std::move(runningChanged)) {}

std::error_code SimulatedStreamCore::start() {
  // A start while running leaves the converter alone and reports no change.
  if (running_.exchange(true)) return {};
  // A new start is a new stream: nothing of the last one reaches into it. (From inside one of our
  // own callbacks the delivery lock is ours already.)
  if (callbackThread_.load() == std::this_thread::get_id()) {
    converter_.reset();
  } else {
    const std::lock_guard lock(deliveryMutex_);
    converter_.reset();
  }
  if (runningChanged_) runningChanged_(true);
  return {};
}

void SimulatedStreamCore::stop() {
  if (!running_.exchange(false)) return;
  // From inside our own callback the lock is ours already: no further callback starts, and the
  // running one is the caller.
  if (callbackThread_.load() != std::this_thread::get_id()) {
    // Locking and releasing at once waits for a hand-over on another thread to finish. The flag is
    // cleared first, so a delivery that gets the lock afterwards sees it and leaves.
    const std::lock_guard barrier(deliveryMutex_);
  }
  if (runningChanged_) runningChanged_(false);
}

// The caller holds deliveryMutex_; the flag is read under it because stop() may have cleared it
// while the caller waited. After true, callbackThread_ must be cleared before unlocking, or a
// later stop() on this thread would skip its barrier.
bool SimulatedStreamCore::enterCallbackLocked() {
  if (!running_.load()) return false;
  callbackThread_.store(std::this_thread::get_id());
  return true;
}

void SimulatedStreamCore::deliver(std::span<const float> native, std::uint64_t hostTimeNanoseconds) {
  const std::lock_guard lock(deliveryMutex_);
  if (!enterCallbackLocked()) return;
  std::span<const float> interleaved = native;
  const auto wantedRate = static_cast<std::uint32_t>(wanted_.sampleRate);
  if (wantedRate != nativeRate_ || wanted_.channels != nativeChannels_) {
    // Built at the first delivery that needs it, then kept from block to block until start() drops
    // it.
    if (!converter_) converter_.emplace(nativeRate_, nativeChannels_, wantedRate, wanted_.channels);
    converted_.clear();
    converter_->convert(native, converted_);
    interleaved = converted_;
  }
  // A block that yields no whole frame is not handed on.
  const auto frames = static_cast<std::uint32_t>(interleaved.size() / wanted_.channels);
  if (frames > 0 && callbacks_.frames) {
    if (wanted_.interleaved || wanted_.channels == 1) {
      planes_.assign(1, interleaved.data());
    } else {
      // Sized before pointers into it are taken, as growing may move the samples.
      planar_.resize(interleaved.size());
      planes_.resize(wanted_.channels);
      for (std::uint32_t channel = 0; channel < wanted_.channels; ++channel) {
        // With 2 channels and 3 frames, L0 R0 L1 R1 L2 R2 becomes L0 L1 L2 R0 R1 R2, and the
        // planes start at 0 and 3.
        float* plane = planar_.data() + std::size_t{channel} * frames;
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
          plane[frame] = interleaved[std::size_t{frame} * wanted_.channels + channel];
        }
        planes_[channel] = plane;
      }
    }
    try {
      callbacks_.frames(BackendFrames{planes_, frames, hostTimeNanoseconds});
    } catch (...) {
      // A callback must not throw; the clock goes on regardless.
    }
  }
  callbackThread_.store(std::thread::id{});
}

void SimulatedStreamCore::fail(const BackendFailure& failure) {
  {
    const std::lock_guard lock(deliveryMutex_);
    if (!enterCallbackLocked()) return;
    // Cleared before the callback, so a stop() from inside it returns at once and the change is
    // reported below, after unlocking.
    running_.store(false);
    try {
      if (callbacks_.failure) callbacks_.failure(failure);
    } catch (...) {
    }
    callbackThread_.store(std::thread::id{});
  }
  if (runningChanged_) runningChanged_(false);
}

}  // namespace platform
