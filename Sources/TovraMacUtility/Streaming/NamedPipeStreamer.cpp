#include "Streaming/NamedPipeStreamer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string_view>
#include <utility>

#include "Platform/Runtime/Dispatch.hpp"
#include "Streaming/QuotedPath.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

void logLine(std::string_view message, LogLevel level) {
  TovraLogger::shared().log(message, level, TovraProcess::namedPipe);
}

// Only a FIFO of our own user is ours to write into; anything else at the path (a file, a folder, a
// link, somebody else's FIFO) could be a trap laid for us.
bool isOwnFIFO(const struct stat& status) noexcept {
  return S_ISFIFO(status.st_mode) && status.st_uid == ::geteuid();
}

// The interval as a number with at least one fractional digit ("30.0", "0.25").
std::string intervalText(double seconds) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds);
  std::string text(buffer.data(), result.ptr);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

NamedPipeStreamer::NamedPipeStreamer(std::string path) : path_(std::move(path)), failureLog_(path_) {}

NamedPipeStreamer::~NamedPipeStreamer() {
  if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

std::shared_ptr<NamedPipeStreamer> NamedPipeStreamer::create(std::string path,
                                                             std::chrono::duration<double> countInterval) {
  std::shared_ptr<NamedPipeStreamer> streamer(new NamedPipeStreamer(std::move(path)));
  streamer->createNamedPipe();
  streamer->openNamedPipe();
  streamer->startLoggingStreamedSampleCounts(countInterval);
  ::signal(SIGPIPE, SIG_IGN);
  return streamer;
}

void NamedPipeStreamer::createNamedPipe() {
  logLine("Creating pipe " + quotedPath(path_), LogLevel::info);
  if (::mkfifo(path_.c_str(), Constants::mode) != 0 && errno != EEXIST) platform::throwError(NamedPipeError::failedToCreate);
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0 || !isOwnFIFO(status) || !narrowToOwnUser(status)) {
    platform::throwError(NamedPipeError::failedToCreate);
  }
  logLine("Successfully created pipe " + quotedPath(path_), LogLevel::info);
}

bool NamedPipeStreamer::narrowToOwnUser(const struct stat& checked) const noexcept {
  // The FIFO carries the user's audio: nobody else may open it, also when it was left by an earlier
  // run with a wider mode or mkfifo met an odd umask. The mode is set through a descriptor of the
  // very FIFO that was looked at (a read end opens at once without blocking), never through a
  // path that could have been swapped for a link meanwhile.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  const bool same = ::fstat(fd, &opened) == 0 && isOwnFIFO(opened) && opened.st_dev == checked.st_dev &&
                    opened.st_ino == checked.st_ino;
  const bool narrowed = same && ((opened.st_mode & 07777) == Constants::mode || ::fchmod(fd, Constants::mode) == 0);
  ::close(fd);
  return narrowed;
}

void NamedPipeStreamer::openNamedPipe() {
  using Line = PipeFailureLog::Line;
  if (failureLog_.shouldLog(Line::opening)) logLine("Opening pipe " + quotedPath(path_), LogLevel::info);
  int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The entry may have been replaced since it was checked; judge what was actually opened.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !isOwnFIFO(status)) {
      ::close(fd);
      fd = -1;
    }
  }
  fileDescriptor_ = fd;
  if (fd < 0) {
    if (failureLog_.shouldLog(Line::openFailed)) {
      logLine("Failed to open pipe " + quotedPath(path_), LogLevel::warning);
    }
  } else {
    logLine("Successfully opened pipe " + quotedPath(path_), LogLevel::info);
  }
}

std::optional<NamedPipeError> NamedPipeStreamer::stream(std::span<const float> samples) noexcept {
  using Line = PipeFailureLog::Line;
  if (fileDescriptor_ < 0) {
    failureLog_.chunkDropped();
    try {
      if (failureLog_.shouldLog(Line::invalidDescriptor)) {
        logLine("Failed to send data through " + quotedPath(path_) +
                    " due to invalid FD. Skipping it and reopening the pipe...",
                LogLevel::warning);
      }
      openNamedPipe();
    } catch (...) {
      // A log line that cannot be made must not take the capture queue down with it.
    }
    return std::nullopt;
  }

  if (::write(fileDescriptor_, samples.data(), samples.size_bytes()) < 0) {
    const int cause = errno;
    failureLog_.chunkDropped();
    switch (cause) {
      case EAGAIN:
        if (isBufferFull_) return std::nullopt;
        isBufferFull_ = true;
        return NamedPipeError::bufferIsFull;
      case EPIPE:
        if (!failureLog_.shouldLog(Line::brokenPipe)) return std::nullopt;
        return NamedPipeError::brokenPipe;
      default:
        if (!failureLog_.shouldLog(Line::failedToWrite)) return std::nullopt;
        return NamedPipeError::failedToWrite;
    }
  }
  isBufferFull_ = false;
  failureLog_.chunkWritten();
  numberOfStreamedSamples_.fetch_add(static_cast<std::int64_t>(samples.size()), std::memory_order_relaxed);
  return std::nullopt;
}

void NamedPipeStreamer::startLoggingStreamedSampleCounts(std::chrono::duration<double> interval) {
  scheduleCountLine(weak_from_this(), interval);
}

void NamedPipeStreamer::scheduleCountLine(std::weak_ptr<NamedPipeStreamer> streamer,
                                          std::chrono::duration<double> interval) {
  // Whole nanoseconds, truncated; the next line is scheduled only after this one is written, so
  // the lines keep one interval apart.
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
  platform::DispatchQueue::global().asyncAfter(delay, [streamer = std::move(streamer), interval] {
    const auto alive = streamer.lock();
    if (!alive) return;
    alive->logStreamedSampleCount(interval);
    scheduleCountLine(alive, interval);
  });
}

void NamedPipeStreamer::logStreamedSampleCount(std::chrono::duration<double> interval) {
  const auto count = numberOfStreamedSamples_.exchange(0, std::memory_order_relaxed);
  logLine("Streamed " + std::to_string(count) + " samples through pipe " + quotedPath(path_) + " in the past " +
              intervalText(interval.count()) + " seconds",
          LogLevel::info);
}

}  // namespace tovra
