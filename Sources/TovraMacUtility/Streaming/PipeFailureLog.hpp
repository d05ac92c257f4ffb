#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tovra {

// Keeps a pipe that fails for every chunk from flooding the log.
//
// A run is the chunks dropped one after another, up to the next chunk that is written. Without a
// reader every chunk would add the same lines again, some 94 times a second per pipe, and cycle the
// log in under a minute, taking the start-up and error lines with it just when they are wanted.
// So within a run only the first line of each kind is written; the repeats are counted instead,
// and the count goes into one line when the run ends and once per `summaryInterval` while it lasts.
//
// Used by one streamer, on the thread that writes its chunks; calls must not overlap. Outside a run
// every line is written (the streamer's set-up lines are no repeats). chunkWritten() is one test of
// a counter when no run is going on, so the per-chunk path stays free of locks and allocation.
class PipeFailureLog {
 public:
  struct Constants {
    static constexpr std::chrono::seconds summaryInterval{30};
  };

  // The lines that a failing pipe would repeat for each chunk.
  enum class Line : std::uint8_t { invalidDescriptor, opening, openFailed, bufferIsFull, failedToWrite, brokenPipe };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` stands in for the steady clock in tests.
  explicit PipeFailureLog(std::string path, std::chrono::nanoseconds summaryInterval = Constants::summaryInterval,
                          Clock clock = {});

  // A chunk that did not go through: begins a run or adds to it, and writes the count line when a
  // summary interval of the run has passed.
  void chunkDropped() noexcept;

  // Whether a line of this kind is to be written now: always outside a run, once per kind within one.
  bool shouldLog(Line line) noexcept;

  // A chunk went through: ends a run that is going on, with its count line.
  void chunkWritten() noexcept {
    if (droppedChunks_ != 0) endRun();
  }

  // Chunks dropped in the run going on; 0 outside a run.
  std::uint64_t droppedChunks() const noexcept { return droppedChunks_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  void endRun() noexcept;

  const std::string path_;
  const std::chrono::nanoseconds summaryInterval_;
  const Clock clock_;
  std::uint64_t droppedChunks_ = 0;
  std::uint32_t loggedLines_ = 0;  // one bit per Line written in this run
  std::chrono::steady_clock::time_point nextSummary_{};
};

}  // namespace tovra
