#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tovra::testing {

// The desktop application's side of a reply socket: bound and listening at a path while it lives.
// Whatever lies at the path goes first (a socket file left by an earlier run), and the socket file
// goes again with the listener. Every wait is bounded.
class SocketListener {
 public:
  struct Constants {
    static constexpr std::chrono::milliseconds defaultTimeout{10'000};
    static constexpr int backlog = 16;
    static constexpr std::size_t readSize = 4096;
  };

  // A negative backlog leaves the socket bound but not listening, so that a connect is refused.
  explicit SocketListener(std::string path, int backlog = Constants::backlog);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Accepts one connection and reads it to its end; none when no connection arrives, or the
  // sender does not close it, within the time-out.
  std::optional<std::string> receiveMessage(std::chrono::milliseconds timeout = Constants::defaultTimeout) const;

  // The next connection, for the caller to close; -1 when none arrives within the time-out.
  int accept(std::chrono::milliseconds timeout = Constants::defaultTimeout) const;

  // Whether a connection is waiting to be accepted right now.
  bool hasPendingConnection() const;

 private:
  int acceptBefore(std::chrono::steady_clock::time_point deadline) const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace tovra::testing
