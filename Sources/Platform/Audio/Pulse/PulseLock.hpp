#pragma once

// Holds the threaded main loop's lock for a scope. On the main-loop thread itself (inside one of
// libpulse's callbacks) the lock is held already, so the guard does nothing there.

#include <pulse/thread-mainloop.h>

namespace platform {

class PulseLock {
 public:
  explicit PulseLock(pa_threaded_mainloop* loop) noexcept
      : loop_(pa_threaded_mainloop_in_thread(loop) != 0 ? nullptr : loop) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~PulseLock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace platform
