/*
 * Drains a FIFO on a background thread and collects its bytes as floats. The public methods only
 * set flags or read state under one mutex; the thread alone opens the descriptor and reads from
 * it, and acts on the flags at the top of each round. A separate check verifies that collected
 * samples form an unbroken count.
 */
#include "Support/FifoReader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace tovra::testing {

namespace {
constexpr double countingPeriod = 16'777'216.0;  // 2^24
}

// The thread starts inside the constructor, so thread_ has to stay the last member declared: run()
// uses the others at once.
FifoReader::FifoReader(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}

FifoReader::~FifoReader() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // No lock is needed after the join, since the thread was the only other user of fd_.
  if (fd_ >= 0) ::close(fd_);
}

bool FifoReader::isOpen() const {
  const std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

bool FifoReader::waitUntilOpen(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return fd_ >= 0; });
}

std::vector<float> FifoReader::samples() const {
  const std::lock_guard lock(mutex_);
  return samples_;
}

std::size_t FifoReader::sampleCount() const {
  const std::lock_guard lock(mutex_);
  return samples_.size();
}

bool FifoReader::waitForSamples(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
}

void FifoReader::stall() {
  const std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FifoReader::resume() {
  const std::lock_guard lock(mutex_);
  // No notification is needed: the stalled thread looks again after at most pollInterval.
  stalled_ = false;
}

void FifoReader::close() {
  std::unique_lock lock(mutex_);
  wantOpen_ = false;
  changed_.notify_all();
  // The reading thread closes it, so that no read can land on a descriptor number reused meanwhile.
  changed_.wait(lock, [&] { return fd_ < 0; });
}

void FifoReader::reopen() {
  const std::lock_guard lock(mutex_);
  wantOpen_ = true;
}

void FifoReader::run() {
  std::vector<unsigned char> buffer(Constants::readSize);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (fd_ >= 0 && !wantOpen_) {
      ::close(fd_);
      fd_ = -1;
      // Half a sample left from before the close would shift each float read after reopening.
      partial_.clear();
      changed_.notify_all();
    }
    if (fd_ < 0 && wantOpen_) {
      // O_NONBLOCK lets the open succeed without a writer; a blocking open would hang here with
      // the mutex held. If the path does not exist yet, the open fails and is tried again after
      // pollInterval.
      fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) changed_.notify_all();
    }
    if (fd_ < 0 || stalled_) {
      changed_.wait_for(lock, Constants::pollInterval);
      continue;
    }
    const int fd = fd_;
    // Polling and reading run unlocked so that tests can query or stall meanwhile; fd stays valid
    // because only this thread closes it while running.
    lock.unlock();
    pollfd ready{fd, POLLIN, 0};
    // A FIFO without a writer reports a hang-up at once; the wait keeps that from spinning.
    const int polled = ::poll(&ready, 1, static_cast<int>(Constants::pollInterval.count()));
    ssize_t got = -1;
    if (polled > 0 && (ready.revents & POLLIN) != 0) got = ::read(fd, buffer.data(), buffer.size());
    lock.lock();
    if (got > 0) {
      partial_.insert(partial_.end(), buffer.begin(), buffer.begin() + got);
      // A read may end inside a sample: 10 bytes give 2 floats, and the other 2 bytes wait in
      // partial_ for the next read.
      const std::size_t whole = partial_.size() / sizeof(float);
      const std::size_t first = samples_.size();
      samples_.resize(first + whole);
      std::memcpy(samples_.data() + first, partial_.data(), whole * sizeof(float));
      partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
      changed_.notify_all();
    } else if (polled > 0 && (ready.revents & POLLIN) == 0) {
      changed_.wait_for(lock, Constants::pollInterval);
    }
  }
}

std::optional<std::size_t> firstCountingMismatch(std::span<const float> samples) {
  if (samples.empty()) return std::nullopt;
  const double first = static_cast<double>(samples[0]) * countingPeriod;
  if (first != std::floor(first)) return 0;
  const auto start = static_cast<std::uint64_t>(first);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Exact comparison works because each count below 2^24 fits a float. The count wraps: after
    // 16777215 / 2^24 comes 0. A first sample of 1.0 gives start = 2^24, expects 0 and is reported
    // at index 0.
    const auto expected =
        static_cast<float>(static_cast<double>((start + i) % static_cast<std::uint64_t>(countingPeriod)) / countingPeriod);
    if (samples[i] != expected) return i;
  }
  return std::nullopt;
}

}  // namespace tovra::testing
