#include "TovraLogger/ConsoleDestination.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovra {

namespace {

using Clock = std::chrono::steady_clock;

// The date at the start of every line of the log's layout.
constexpr std::size_t kDateLength = 23;

bool waitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

ConsoleDestination::ConsoleDestination(int fd) : fd_(fd) {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return;
  if (S_ISREG(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(fd_) == 0)) {
    // A file or /dev/null takes every line at once.
    kind_ = Kind::file;
  } else if (S_ISSOCK(status.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(status.st_mode)) {
    // The descriptor we were given shares its flags with whoever started us, so it must not be
    // switched to non-blocking; opening the pipe again gives a description of our own that can be.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    ownFd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (ownFd_ >= 0) kind_ = Kind::pipe;
  }
}

ConsoleDestination::~ConsoleDestination() {
  if (ownFd_ >= 0) ::close(ownFd_);
}

const std::string& ConsoleDestination::identifier() const { return identifier_; }

LogLevel ConsoleDestination::minimumLevel() const { return LogLevel::debug; }

void ConsoleDestination::write(const LogRecord&, std::string_view line) { writeLine(line); }

void ConsoleDestination::writeLine(std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (stalled_) {
    // Still full: drop at once rather than wait again for every line.
    pollfd entry{fd_, POLLOUT, 0};
    if (::poll(&entry, 1, 0) <= 0) {
      ++dropped_;
      return;
    }
    stalled_ = false;
  }
  if (dropped_ > 0) {
    buffer_.assign(line.substr(0, std::min(line.size(), kDateLength)));
    buffer_ += " [";
    buffer_ += printedName(LogLevel::warning);
    buffer_ += "] > ";
    buffer_ += Constants::droppedPrefix;
    buffer_ += std::to_string(dropped_);
    buffer_ += Constants::droppedSuffix;
    buffer_ += '\n';
    if (!writeBounded(buffer_)) {
      ++dropped_;
      stalled_ = true;
      return;
    }
    dropped_ = 0;
  }
  buffer_.assign(line);
  buffer_ += '\n';
  if (!writeBounded(buffer_)) {
    ++dropped_;
    stalled_ = true;
  }
}

ssize_t ConsoleDestination::writeOnce(std::string_view bytes) const {
  switch (kind_) {
    case Kind::pipe:
      return ::write(ownFd_, bytes.data(), bytes.size());
    case Kind::socket:
      return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::file:
      return ::write(fd_, bytes.data(), bytes.size());
    case Kind::other:
      break;
  }
  // A terminal, say: it blocks only while full, which poll tells us first.
  pollfd entry{fd_, POLLOUT, 0};
  if (::poll(&entry, 1, 0) <= 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd_, bytes.data(), bytes.size());
}

bool ConsoleDestination::writeBounded(std::string_view bytes) {
  const auto deadline = Clock::now() + Constants::fullConsoleWait;
  while (!bytes.empty()) {
    const ssize_t written = writeOnce(bytes);
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitWritable(fd_, deadline)) return false;
  }
  return true;
}

}  // namespace tovra
