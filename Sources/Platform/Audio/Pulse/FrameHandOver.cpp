/*
 * Moves captured audio from the thread that calls push() to a thread that runs the owner's
 * callbacks, through a bounded queue in a shared State. Sample vectors circulate: push() takes one
 * from the spare pool, deliver() puts it back after the callback, and requestStop() puts back
 * those still queued. One mutex guards the queue, the pool and the stop and failure flags, but
 * neither the sample copy nor a callback runs under it.
 */
#include "Platform/Audio/Pulse/FrameHandOver.hpp"

#include <algorithm>
#include <utility>

namespace platform {

FrameHandOver::FrameHandOver(BackendStreamFormat format, BackendStreamCallbacks callbacks)
    : state_(std::make_shared<State>()) {
  state_->format = format;
  state_->callbacks = std::move(callbacks);
}

FrameHandOver::~FrameHandOver() {
  requestStop();
  if (!thread_.joinable()) return;
  if (onDeliveryThread()) {
    thread_.detach();  // it holds its own share of the state and ends once the callback returns
  } else {
    thread_.join();
  }
}

void FrameHandOver::begin() {
  {
    // Reset before the thread exists: a stopping flag left over from the last run would make
    // deliver() return at once.
    const std::lock_guard lock(state_->mutex);
    state_->queued.clear();
    state_->failure.reset();
    state_->stopping = false;
    state_->failed = false;
    state_->running = true;
  }
  // The lambda captures the shared state, not `this`. Assigning to a thread_ that is still
  // joinable would end the process through std::terminate.
  thread_ = std::thread([state = state_] { deliver(state); });
}

void FrameHandOver::requestStop() {
  const std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->running = false;
  for (auto& chunk : state_->queued) state_->spare.push_back(std::move(chunk.samples));
  state_->queued.clear();
  state_->wakeUp.notify_all();
}

void FrameHandOver::join() {
  if (!thread_.joinable() || onDeliveryThread()) return;
  thread_.join();
  state_->deliveryThread = std::thread::id{};  // a joined thread's id may be handed out again
}

bool FrameHandOver::onDeliveryThread() const { return state_->deliveryThread.load() == std::this_thread::get_id(); }

bool FrameHandOver::isRunning() const noexcept { return state_->running; }

void FrameHandOver::push(const float* interleaved, std::uint32_t frames, std::uint64_t hostTimeNanoseconds) {
  auto& state = *state_;
  const std::size_t channels = state.format.channels;
  const std::size_t count = std::size_t{frames} * channels;
  std::vector<float> samples;
  {
    const std::lock_guard lock(state.mutex);
    if (state.stopping || state.failed) return;
    if (!state.spare.empty()) {
      samples = std::move(state.spare.back());
      state.spare.pop_back();
    }
  }
  samples.resize(count);
  if (state.format.interleaved || channels == 1) {
    std::copy_n(interleaved, count, samples.begin());
  } else {
    // One plane per channel, each `frames` samples long.
    for (std::size_t frame = 0; frame < frames; ++frame) {
      for (std::size_t channel = 0; channel < channels; ++channel) {
        // With 2 channels of 3 frames, frame 1 of channel 1 is read from index 1 * 2 + 1 = 3 and
        // written to 1 * 3 + 1 = 4.
        samples[channel * frames + frame] = interleaved[frame * channels + channel];
      }
    }
  }
  const std::lock_guard lock(state.mutex);
  // Asked again because a stop or a failure may have come in while the samples were copied without
  // the lock.
  if (state.stopping || state.failed) return;
  // With 256 chunks waiting, the oldest goes back to the pool and the new one brings the queue to
  // 256 again.
  if (state.queued.size() >= Constants::maximumQueuedChunks) {
    state.spare.push_back(std::move(state.queued.front().samples));
    state.queued.pop_front();
  }
  state.queued.push_back(Chunk{std::move(samples), frames, hostTimeNanoseconds});
  state.wakeUp.notify_one();
}

void FrameHandOver::fail(BackendFailure failure) {
  const std::lock_guard lock(state_->mutex);
  if (state_->stopping || state_->failed) return;
  state_->failed = true;
  // `running` stays true here; deliver() clears it once the queue has drained, just before the
  // failure callback.
  state_->failure = std::move(failure);
  state_->wakeUp.notify_one();
}

void FrameHandOver::deliver(const std::shared_ptr<State>& state) {
  state->deliveryThread = std::this_thread::get_id();
  const std::size_t planeCount = state->format.interleaved ? 1 : state->format.channels;
  std::vector<const float*> planes(planeCount);
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wakeUp.wait(lock, [&] { return state->stopping || !state->queued.empty() || state->failure; });
    if (state->stopping) return;
    // Frames are looked at before the failure, and push() refuses new ones after fail(), so the
    // queue is sure to run empty.
    if (!state->queued.empty()) {
      Chunk chunk = std::move(state->queued.front());
      state->queued.pop_front();
      lock.unlock();
      for (std::size_t plane = 0; plane < planeCount; ++plane) {
        // For 480 planar frames, plane 1 starts at sample 480; interleaved data has the single
        // plane at 0.
        planes[plane] = chunk.samples.data() + plane * chunk.frames;
      }
      if (state->callbacks.frames) {
        try {
          state->callbacks.frames(BackendFrames{planes, chunk.frames, chunk.hostTime});
        } catch (...) {
          // A callback never takes the delivery thread down; the owner reports its own faults.
        }
      }
      lock.lock();
      state->spare.push_back(std::move(chunk.samples));
      continue;
    }
    // Failed, and every frame captured before the failure was handed over.
    const BackendFailure failure = std::move(*state->failure);
    state->failure.reset();
    state->running = false;
    lock.unlock();
    if (state->callbacks.failure) {
      try {
        state->callbacks.failure(failure);
      } catch (...) {
      }
    }
    return;
  }
}

}  // namespace platform
