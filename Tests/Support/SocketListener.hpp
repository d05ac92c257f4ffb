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

  explicit SocketListener(std::string path);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Accepts one connection and reads it to its end; none when no connection arrives, or the
  // sender does not close it, within the time-out.
  std::optional<std::string> receiveMessage(std::chrono::milliseconds timeout = Constants::defaultTimeout) const;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tovra::testing
