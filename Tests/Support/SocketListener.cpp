/*
 * Owns a Unix stream socket bound at a path and turns each incoming connection into a descriptor
 * or a complete message. The constructor reports trouble as test failures rather than exceptions.
 * Waiting goes through one poll helper that works against a fixed deadline, so accepting and
 * reading can share a single time budget.
 */
#include "Support/SocketListener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tovra::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is readable (or at its end) before the deadline.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so a remainder of 0.4 ms polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int result = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (result > 0) return true;
    // A signal only interrupts the wait; the next round polls for the time still left.
    if (result == 0 || errno != EINTR) return false;
  }
}

}  // namespace

SocketListener::SocketListener(std::string path, int backlog) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the zeroed address must keep a terminating zero after the path.
  if (path_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path_;
    return;
  }
  std::memcpy(address.sun_path, path_.data(), path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << path_ << ": " << std::strerror(errno);
  if (backlog >= 0) {
    EXPECT_EQ(::listen(fd_, backlog), 0) << path_ << ": " << std::strerror(errno);
  }
}

SocketListener::~SocketListener() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

int SocketListener::acceptBefore(Clock::time_point deadline) const {
  if (fd_ < 0 || !waitReadable(fd_, deadline)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int SocketListener::accept(std::chrono::milliseconds timeout) const { return acceptBefore(Clock::now() + timeout); }

bool SocketListener::hasPendingConnection() const {
  pollfd entry{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&entry, 1, 0) == 1;
}

std::optional<std::string> SocketListener::receiveMessage(std::chrono::milliseconds timeout) const {
  // One deadline for everything: if the connection takes 4 s of a 10 s time-out, 6 s remain for
  // reading.
  const auto deadline = Clock::now() + timeout;
  const int connection = acceptBefore(deadline);
  if (connection < 0) return std::nullopt;
  std::string received;
  std::array<char, Constants::readSize> buffer{};
  std::optional<std::string> result;
  while (waitReadable(connection, deadline)) {
    const auto n = ::read(connection, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A sender that closes without writing yields an empty string, which differs from none.
      result = std::move(received);
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(connection);
  return result;
}

}  // namespace tovra::testing
