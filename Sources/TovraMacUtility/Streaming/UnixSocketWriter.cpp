#include "Streaming/UnixSocketWriter.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Streaming/UnixSocketError.hpp"
#include "Streaming/QuotedPath.hpp"
#include "TovraLogger/TovraLogger.hpp"

namespace tovra {
namespace {

using Clock = std::chrono::steady_clock;

void logLine(std::string_view message, LogLevel level) {
  TovraLogger::shared().log(message, level, TovraProcess::unixSocket);
}

// Lets the next connect or send wait no longer than one call's time-out, nor past the deadline.
// False once the deadline has passed. (A time-out of zero would mean "wait forever".)
bool limitNextCall(int fd, std::chrono::milliseconds callTimeout, Clock::time_point deadline) {
  using std::chrono::microseconds;
  const auto remaining = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
  if (remaining <= microseconds::zero()) return false;
  const auto wait = std::min(std::chrono::duration_cast<microseconds>(callTimeout), remaining);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_usec = static_cast<suseconds_t>((wait - seconds).count());
  if (value.tv_sec == 0 && value.tv_usec == 0) value.tv_usec = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Only a socket file, not a link to one, may be connected: /tmp is shared, and a link there could
// lead our replies anywhere.
bool isSocketFile(const std::string& path) noexcept {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The status and the device list are for the application of our own user: a listener that another
// user planted at the path (or swapped in after the look at the file) gets nothing.
bool peerIsOwnUser(int fd) noexcept {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
         credentials.uid == ::geteuid();
}

}  // namespace

UnixSocketWriter::UnixSocketWriter(std::string path, std::chrono::milliseconds callTimeout,
                                   std::chrono::milliseconds messageDeadline)
    : socketPath_(std::move(path)), callTimeout_(callTimeout), messageDeadline_(messageDeadline) {}

int UnixSocketWriter::openSocket(Clock::time_point deadline) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) platform::throwError(UnixSocketError::failedToCreate);

  // A path that does not fit sun_path with its NUL, or that holds a NUL itself, would name some
  // other socket than the one asked for: it is refused like an unreachable one.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool fits = socketPath_.size() < sizeof address.sun_path &&
                    socketPath_.find('\0') == std::string::npos;
  if (fits) std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());

  logLine("Connecting to socket " + quotedPath(socketPath_), LogLevel::info);
  bool connected = false;
  while (fits && isSocketFile(socketPath_) && limitNextCall(fd, callTimeout_, deadline)) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      connected = true;
      break;
    }
    if (errno != EINTR) break;
  }
  if (connected && !peerIsOwnUser(fd)) connected = false;
  if (!connected) {
    ::close(fd);
    platform::throwError(UnixSocketError::failedToConnect);
  }
  logLine("Successfully connected to socket " + quotedPath(socketPath_), LogLevel::info);
  return fd;
}

void UnixSocketWriter::sendMessage(std::string_view message) const {
  const auto deadline = Clock::now() + messageDeadline_;
  const int fd = openSocket(deadline);

  // MSG_NOSIGNAL: a peer that closed its end must give an error here, never SIGPIPE, whether or not
  // anyone has set the process to ignore that signal.
  const char* next = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    ssize_t sent = -1;
    if (limitNextCall(fd, callTimeout_, deadline)) {
      sent = ::send(fd, next, left, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
    }
    if (sent < 0) {
      logLine("Failed to send data chunk. Skipping it...", LogLevel::warning);
      break;
    }
    next += sent;
    left -= static_cast<std::size_t>(sent);
  }
  ::close(fd);
}

}  // namespace tovra
