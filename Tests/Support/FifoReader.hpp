#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tovra::testing {

// The desktop application's side of a sample pipe: opens the FIFO for reading (waiting, bounded,
// until it exists) and reads raw 32-bit floats on a thread of its own. A test can make it stall
// (stop reading while keeping the FIFO open) or go away and come back (close and open again).
class FifoReader {
 public:
  struct Constants {
    static constexpr std::chrono::milliseconds defaultTimeout{10'000};
    static constexpr std::chrono::milliseconds pollInterval{20};
    static constexpr std::size_t readSize = 1 << 16;
  };

  explicit FifoReader(std::string path);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Whether the FIFO is open for reading now.
  bool isOpen() const;
  bool waitUntilOpen(std::chrono::milliseconds timeout = Constants::defaultTimeout) const;

  // Every whole sample read so far.
  std::vector<float> samples() const;
  std::size_t sampleCount() const;
  // True once at least `count` samples have been read in all.
  bool waitForSamples(std::size_t count, std::chrono::milliseconds timeout = Constants::defaultTimeout) const;

  void stall();   // stops reading; the FIFO stays open and fills up
  void resume();  // reads again
  void close();   // the reader goes away
  void reopen();  // and comes back

 private:
  void run();

  const std::string path_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<float> samples_;
  std::vector<unsigned char> partial_;  // bytes of a sample not yet complete
  int fd_ = -1;
  bool stalled_ = false;
  bool wantOpen_ = true;
  bool stop_ = false;
  std::thread thread_;
};

// Frame k of the simulated counting signal carries float(k mod 2^24) / 2^24. The position of the
// first sample that does not continue the count started by the first one; none when all do.
std::optional<std::size_t> firstCountingMismatch(std::span<const float> samples);

}  // namespace tovra::testing
