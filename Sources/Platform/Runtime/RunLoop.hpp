#pragma once

#include <chrono>
#include <functional>

namespace platform {

class DispatchQueue;

// The loop that serves the main queue (DispatchQueue::main()). The program runs it on its main
// thread for the whole run; tests serve it for a while with runUntil(). Serve it from one thread
// at a time. Exceptions escaping a job are swallowed like on every other queue.
class RunLoop {
 public:
  struct Constants {
    // How often runUntil() looks at its `done` condition while no job arrives, in case the
    // condition is made true by another thread without a job on the main queue.
    static constexpr std::chrono::milliseconds doneCheckInterval{10};
  };

  static RunLoop& main();

  // Serves the main queue's jobs forever, sleeping while there are none.
  [[noreturn]] void run();

  // Serves jobs until `done()` returns true (checked before each job, after each job and at least
  // every Constants::doneCheckInterval) or `deadline` has passed. Returns the last result of done().
  bool runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

 private:
  explicit RunLoop(DispatchQueue& queue);

  DispatchQueue& queue_;
};

}  // namespace platform
