#pragma once

#include <string>
#include <vector>

namespace platform {

// What the platform tells about the thread that is running.
class NSThread {
 public:
  struct Constants {
    static constexpr int maximumFrames = 128;
  };

  // The calling thread's call stack, innermost frame first, one symbolised text per frame (as the
  // C library's backtrace gives it: module, symbol and offset where known). Empty when the stack
  // cannot be read.
  static std::vector<std::string> callStackSymbols();
};

}  // namespace platform
