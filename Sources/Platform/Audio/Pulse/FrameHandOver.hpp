#pragma once

// Carries a stream's captured frames from libpulse's main-loop thread to a delivery thread of the
// stream's own, which runs the owner's callbacks without any lock held, so a callback may call back
// into the backend (stop the stream, open another) and a slow callback never stalls the server
// connection that every stream shares.
//
// One delivery thread per start: begin() starts it, requestStop() makes it end without a further
// callback, join() waits for it. The main-loop side only copies: push() takes a chunk from a pool of
// spare buffers (allocating only while the pool warms up), fail() queues the failure behind the
// frames already queued, so the failure callback comes after the last frames callback.
//
// The hop costs a thread wake-up per chunk, roughly two fifths of a capture's CPU next to calling
// back on the main loop itself; it buys callbacks that may block or call any member of the backend.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioBackend.hpp"

namespace platform {

class FrameHandOver {
 public:
  struct Constants {
    // Chunks waiting for a callback that does not keep up; beyond this the oldest are dropped
    // rather than letting memory grow (about two and a half seconds at 10 ms per chunk).
    static constexpr std::size_t maximumQueuedChunks = 256;
  };

  FrameHandOver(BackendStreamFormat format, BackendStreamCallbacks callbacks);
  // Stops and joins; called on the delivery thread itself it lets the thread finish on its own.
  ~FrameHandOver();
  FrameHandOver(const FrameHandOver&) = delete;
  FrameHandOver& operator=(const FrameHandOver&) = delete;

  // Starts a delivery thread; the previous one must have been joined.
  void begin();
  // No further callback starts once this returns (one running now may finish). Any thread.
  void requestStop();
  // Waits for the delivery thread to end. Not on the delivery thread.
  void join();
  bool onDeliveryThread() const;
  // Between begin() and requestStop() or the failure callback.
  bool isRunning() const noexcept;

  // Main-loop side. `interleaved` holds frames * channels samples of the stream's format.
  void push(const float* interleaved, std::uint32_t frames, std::uint64_t hostTimeNanoseconds);
  // At most once per begin(); later calls and calls after requestStop() are ignored.
  void fail(BackendFailure failure);

 private:
  struct Chunk {
    std::vector<float> samples;
    std::uint32_t frames = 0;
    std::uint64_t hostTime = 0;
  };
  struct State {
    BackendStreamFormat format;
    BackendStreamCallbacks callbacks;
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::deque<Chunk> queued;
    std::vector<std::vector<float>> spare;
    std::optional<BackendFailure> failure;
    bool stopping = false;
    bool failed = false;
    std::atomic<bool> running{false};
    // Set by the delivery thread itself, so asking never races the thread handle's assignment.
    std::atomic<std::thread::id> deliveryThread{};
  };

  static void deliver(const std::shared_ptr<State>& state);

  // Shared with the delivery thread, which may outlive this object when it destroys its own stream.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace platform
