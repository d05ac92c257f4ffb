#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <sys/stat.h>

#include "Streaming/NamedPipeError.hpp"
#include "Streaming/PipeFailureLog.hpp"

namespace tovra {

// Writes one source's sample chunks into a FIFO that the application reads.
//
// The FIFO is created when missing (or an existing FIFO of our own user is used again), readable and
// writable by our own user only, and opened
// write-only without blocking: while no reader has it open each chunk makes one new open attempt
// and is dropped, and a reader that falls behind costs dropped chunks, never a stalled capture queue.
// Once open, the descriptor stays open until the streamer is destroyed; a reader that leaves and
// comes back is written to through the same descriptor.
//
// Every `countInterval` a background job logs how many samples went through the pipe. The job holds
// the streamer weakly: the executable keeps its streamers for the whole run, so their lines go on for
// the life of the process, while a streamer that is let go simply stops being counted.
class NamedPipeStreamer : public std::enable_shared_from_this<NamedPipeStreamer> {
  struct Constants {
    // Owner read and write only: the pipes carry the user's microphone and system audio.
    static constexpr std::uint16_t mode = 0600;
    static constexpr std::chrono::duration<double> countInterval{30.0};
  };

 public:
  // Creates the FIFO, tries once to open it, starts the count job and ignores SIGPIPE for the whole
  // process (so a write to a vanished reader fails with EPIPE instead of ending it). Throws
  // std::system_error of NamedPipeError::failedToCreate when the FIFO can neither be made nor used
  // again; nothing is then opened, started or changed.
  static std::shared_ptr<NamedPipeStreamer> create(
      std::string path, std::chrono::duration<double> countInterval = Constants::countInterval);

  ~NamedPipeStreamer();
  NamedPipeStreamer(const NamedPipeStreamer&) = delete;
  NamedPipeStreamer& operator=(const NamedPipeStreamer&) = delete;

  // Writes the chunk with one write() call, or drops it. Runs on the source's delivery queue and
  // must not overlap with another call on the same streamer. Returns the failure instead of
  // throwing: bufferIsFull, brokenPipe (no reader holds the FIFO) or failedToWrite, each once per run
  // of dropped chunks (the repeats are dropped silently and counted, see PipeFailureLog). A chunk
  // dropped because the FIFO is not open yet is no error. No logging, locking or allocation when
  // the write goes through.
  [[nodiscard]] std::optional<NamedPipeError> stream(std::span<const float> samples) noexcept;

  const std::string& path() const noexcept { return path_; }

 private:
  explicit NamedPipeStreamer(std::string path);

  void createNamedPipe();
  // Sets the mode of the FIFO that `checked` describes to Constants::mode; false when that cannot
  // be done on that very FIFO.
  bool narrowToOwnUser(const struct stat& checked) const noexcept;
  void openNamedPipe();
  void startLoggingStreamedSampleCounts(std::chrono::duration<double> interval);
  static void scheduleCountLine(std::weak_ptr<NamedPipeStreamer> streamer,
                                std::chrono::duration<double> interval);
  void logStreamedSampleCount(std::chrono::duration<double> interval);

  const std::string path_;
  PipeFailureLog failureLog_;
  int fileDescriptor_ = -1;
  bool isBufferFull_ = false;
  // Shared with the count job: added to per chunk, exchanged with 0 per count line.
  std::atomic<std::int64_t> numberOfStreamedSamples_{0};
};

}  // namespace tovra
